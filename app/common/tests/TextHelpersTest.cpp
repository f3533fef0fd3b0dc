/*
 * Checks the text helpers by exact results: case folding, XML, CDATA and SQL escaping, token
 * popping, integer parsing, unescaping, cutting to a character count and reading fields from XML.
 * Most tests run a table of inputs through one loop and stream the input into the failure message,
 * so a failing row names itself. Helpers that work in place are also checked on what they leave in
 * their arguments. No state passes between tests.
 */
#include "common/TextHelpers.h"

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace TorvikServer::WexCommon;

namespace {

// Reduces a comparison result to -1, 0 or 1, so the table fixes the order and not the magnitude:
// -32 gives 0 - 1 = -1.
int sign(int32_t v) { return (v > 0) - (v < 0); }

TEST(TextHelpers, CompareNoCase) {
  // The "[" row fixes the folding direction: '[' is 0x5B, below 'a' (0x61) but above 'A' (0x41),
  // so folding to upper case would turn the result round.
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {{"abc", "ABC", 0}, {"", "", 0},     {"abc", "abd", -1}, {"ABD", "abc", 1},
               {"ab", "abc", -1}, {"abc", "ab", 1}, {"a_", "A_", 0},   {"[", "a", -1},  // '[' sorts before 'a'
               {"\xC3\xA4", "\xC3\x84", 1}};  // bytes beyond ASCII keep their case
  for (const auto& c : cases) EXPECT_EQ(c.expected, sign(CompareNoCase(c.a, c.b))) << c.a << " / " << c.b;
  std::string up = "Tenant-Id_9\xC3\xA4";
  ToUpperInPlace(up);
  EXPECT_EQ("TENANT-ID_9\xC3\xA4", up);
  ToLowerInPlace(up);
  EXPECT_EQ("tenant-id_9\xC3\xA4", up);
}

TEST(TextHelpers, Escapes) {
  EXPECT_EQ("a &amp;lt; &lt;b&gt; &apos;c&apos; &quot;d&quot;", EscapeXml("a &lt; <b> 'c' \"d\""));
  EXPECT_EQ("", EscapeXml(""));
  EXPECT_EQ("x]]&gt;y]]&gt;", EscapeCData("x]]>y]]>"));
  EXPECT_EQ("]]", EscapeCData("]]"));
  // A split section reads back as the text it holds.
  EXPECT_EQ("<![CDATA[x]]]]><![CDATA[>y]]>", CDataSection("x]]>y"));
  // The split falls between "]]" and ">", so the three sections hold "]]", ">]]" and ">", which
  // join to the input again.
  EXPECT_EQ("<![CDATA[]]]]><![CDATA[>]]]]><![CDATA[>]]>", CDataSection("]]>]]>"));
  EXPECT_EQ("<![CDATA[]]>", CDataSection(""));
  // Only quotes are doubled and backslashes stay single, so these literals need a session that
  // reads a backslash as a plain byte, as under NO_BACKSLASH_ESCAPES.
  const struct {
    const char* in;
    const char* quoted;
  } sql[] = {{"plain", "'plain'"}, {"O'Brien", "'O''Brien'"}, {"\\'", "'\\'''"}, {"end\\", "'end\\'"},
             {"''", "''''''"},     {"", "''"}};
  for (const auto& c : sql) EXPECT_EQ(c.quoted, SqlQuoted(c.in)) << c.in;
  EXPECT_EQ("O''Brien", EscapeSqlQuote("O'Brien"));
}

TEST(TextHelpers, PopToken) {
  std::string text = "a,b,,c";
  std::string token = "x";
  std::vector<std::string> tokens;
  while (PopToken(text, token, ",")) tokens.push_back(token);
  EXPECT_EQ((std::vector<std::string>{"a", "b", "", "c"}), tokens);
  EXPECT_EQ("", text);
  // A failed pop leaves the token alone, so callers must go by the return value and not by an
  // empty token, which ",," yields too.
  token = "kept";
  EXPECT_FALSE(PopToken(text, token, ","));
  EXPECT_EQ("kept", token);
  // A longer delimiter: what follows its first character stays.
  text = "a::b";
  ASSERT_TRUE(PopToken(text, token, "::"));
  EXPECT_EQ("a", token);
  EXPECT_EQ(":b", text);
}

TEST(TextHelpers, ParseLeadingInt) {
  // Text without digits gives 0, the same as a real "0", and values out of range stop at the
  // nearest limit.
  const struct {
    const char* text;
    int64_t value;
  } cases[] = {{"14", 14},   {"14x", 14},  {"  -7", -7}, {"+3", 3}, {"", 0},       {"abc", 0},
               {"-", 0},     {"0", 0},     {"7 0", 7},   {"\t9", 9}, {"70a1", 70},
               {"99999999999999999999", std::numeric_limits<int64_t>::max()},
               {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
               {"-99999999999999999999", std::numeric_limits<int64_t>::min()}};
  for (const auto& c : cases) EXPECT_EQ(c.value, ParseLeadingInt(c.text)) << "'" << c.text << "'";
  EXPECT_EQ(12, ParseLeadingInt32("12x"));
  // Clamped, not truncated: the low 32 bits of 99999999999 would read as 1215752191.
  EXPECT_EQ(std::numeric_limits<int32_t>::max(), ParseLeadingInt32("99999999999"));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), ParseLeadingInt32("-99999999999"));
}

TEST(TextHelpers, EscapeXmlDoesNotRescanWhatItInserted) {
  EXPECT_EQ("&amp;amp;", EscapeXml("&amp;"));
  EXPECT_EQ("&apos;&lt;b&apos;", EscapeXml("'<b'"));
  EXPECT_EQ("O''''Brien", EscapeSqlQuote("O''Brien"));
  EXPECT_EQ("a]]&gt;b]]&gt;", EscapeCData("a]]>b]]>"));
}

TEST(TextHelpers, ReplaceAllAndTrimLeft) {
  std::string t = "100%";
  // The replacement contains the searched text, so the search has to go on behind what it inserted
  // or it would never end.
  EXPECT_TRUE(ReplaceAll(t, "%", "%%"));
  EXPECT_EQ("100%%", t);
  t = "a.b.c";
  ReplaceAll(t, ".", "..");
  EXPECT_EQ("a..b..c", t);
  const struct {
    const char* in;
    const char* out;
  } trims[] = {{"   word", "word"}, {"   ", "   "}, {"", ""}, {"w  ", "w  "}};
  for (const auto& c : trims) {
    std::string s = c.in;
    TrimLeftChar(s, ' ');
    EXPECT_EQ(c.out, s) << "'" << c.in << "'";
  }
}

TEST(TextHelpers, UnescapeText) {
  // One malformed sequence empties the whole result: "bad%4" does not even keep "bad".
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"a%20b", "a b"}, {"100%%", "100%"}, {"x%0Ay", "x\ny"}, {"%41%61", "Aa"},
               {"plain", "plain"}, {"", ""},       {"bad%", ""},      {"bad%4", ""},
               {"ok%%", "ok%"}};
  for (const auto& c : cases) EXPECT_EQ(c.out, UnescapeText(c.in)) << "'" << c.in << "'";
}

TEST(TextHelpers, PlatformNameAndNow) {
  const struct {
    const char* code;
    const char* name;
  } cases[] = {{"1", "pc"}, {"4", "mob"}, {"5", "mob"}, {"6", "web"}, {"16", "pc"}, {"", "pc"}, {"x", "pc"}};
  for (const auto& c : cases) EXPECT_EQ(c.name, PlatformName(c.code)) << c.code;
  const std::string now = NowMicrosText();
  // A present-day count of microseconds since 1970 has 16 digits, one of milliseconds only 13.
  EXPECT_GE(now.size(), 16u);
  EXPECT_EQ(std::string::npos, now.find_first_not_of("0123456789"));
}

// A column of 255 characters takes at most 4 bytes of each, whatever the
// client sent: a run of stray continuation bytes is as many characters,
// not one, and a valid character is never split.
TEST(TextHelpers, CutToCharsBoundsTheBytesOfAnyText) {
  const std::string euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x98\x80";
  const struct {
    std::string text;
    std::size_t chars;
    std::string cut;
  } cases[] = {
      {"abc", 2, "ab"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"a" + euro + "z", 2, "a" + euro},
      {emoji + emoji, 1, emoji},
      {std::string(10, '\x80'), 3, std::string(3, '\x80')},
      {"\xC3" + std::string("z"), 1, "\xC3"},        // a lead with no continuation
      {"\xE2\x82" + std::string("z"), 2, "\xE2\x82"},  // a lead cut short: two bytes, two characters
      {"\xFF\xFE" + euro, 3, "\xFF\xFE" + euro},
  };
  for (const auto& c : cases) EXPECT_EQ(c.cut, CutToChars(c.text, c.chars)) << c.text.size() << " " << c.chars;

  const std::string invalid(1 << 20, '\x80');
  EXPECT_EQ(255u, CutToChars(invalid, 255).size());
  std::string mixed;
  while (mixed.size() < (1u << 20)) mixed += "\xF0\x9F\x98\x80\x80\x80\xC3";
  // Each group of 7 bytes is 4 characters by the rules above, so 255 characters are 63 groups plus
  // 6 bytes, 447 in all.
  EXPECT_LE(CutToChars(mixed, 255).size(), 4u * 255);
}

TEST(TextHelpers, ParseUserInfoXml) {
  // KEEP shows that parsing adds to the map without clearing it; a repeated name takes the later
  // value.
  std::map<std::string, std::string> fields{{"KEEP", "1"}};
  ParseUserInfoXml("<u><i s1=\"NAME\"><![CDATA[Ann & <Bo>]]></i><I s1=\"NOTE\">hi</I>"
                   "<x s1=\"JOB\">no</x><i s1=\"NAME\"><![CDATA[Cy]]></i><i s1=\"PIC\"/></u>",
                   fields);
  EXPECT_EQ((std::map<std::string, std::string>{{"KEEP", "1"}, {"NAME", "Cy"}, {"NOTE", "hi"}, {"PIC", ""}}),
            fields);
  std::map<std::string, std::string> none;
  ParseUserInfoXml("", none);
  ParseUserInfoXml("not xml <", none);
  ParseUserInfoXml("<u><i s1=\"A\">1</i>", none);  // unclosed root
  EXPECT_TRUE(none.empty());
}

}  // namespace
