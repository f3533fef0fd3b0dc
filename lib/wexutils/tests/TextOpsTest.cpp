/*
 * Checks the text helpers of the shared Utils object: splitting, replacing, case folding,
 * trimming, comparing, cutting and converting between encodings. Most tests run a table of inputs
 * and expected results and print the input or its limit on failure. The object outlives each test,
 * so a test that changes the ANSI code page has to put it back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wexutils/Utils.h"

using TorvikServer::WexUtils::Utils;
using Pieces = std::vector<std::string>;

namespace {

Utils& u() { return Utils::instance(); }

struct SplitCase {
  const char* text;
  const char* sep;
  Pieces expected;
};

TEST(TextOpsTest, SplitStringKeepsEveryPiece) {
  // A separator at either end yields an empty piece, so "," gives two, yet an empty text gives
  // none. The separator matches as a whole: "a::b::::c" has one empty piece between its adjacent
  // pairs, and the single colon in "a:b" does not split at "::".
  const std::vector<SplitCase> cases = {
      {"a,b,", ",", {"a", "b", ""}},
      {",a", ",", {"", "a"}},
      {"abc", ",", {"abc"}},
      {"", ",", {}},
      {"a,,b", ",", {"a", "", "b"}},
      {",", ",", {"", ""}},
      {"a::b::::c", "::", {"a", "b", "", "c"}},
      {"a:b", "::", {"a:b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().splitString(c.text, c.sep), c.expected) << "text '" << c.text << "' sep '" << c.sep << "'";
  }
}

TEST(TextOpsTest, SplitStringAtEmptySeparatorTerminates) {
  // An empty separator matches at any position without moving on, so the text has to come back as
  // one piece.
  EXPECT_EQ(u().splitString("abc", ""), Pieces{"abc"});
}

TEST(TextOpsTest, SplitStringBoostDropsEmptyTokens) {
  // Here the separator is a set of characters, so ",;" splits at either one, and a text made of
  // separators gives no pieces.
  const std::vector<SplitCase> cases = {
      {",a,,b,", ",", {"a", "b"}},
      {"a;b,c", ",;", {"a", "b", "c"}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"abc", ",", {"abc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().splitStringBoost(c.text, c.sep), c.expected) << "text '" << c.text << "'";
  }
  // The separator characters end at the first zero byte.
  EXPECT_EQ(u().splitStringBoost("a;b,c", std::string(",\0;", 3)), (Pieces{"a;b", "c"}));
}

TEST(TextOpsTest, StringReplaceResumesAfterTheReplacement) {
  std::string text = "aaa";
  // Three letters become six because the search goes on behind the inserted text. Searching the
  // replacement again would find a new "a" each time and not end.
  EXPECT_TRUE(u().stringReplace(text, "a", "aa"));
  EXPECT_EQ(text, "aaaaaa");

  text = "x--y--";
  EXPECT_TRUE(u().stringReplace(text, "--", "+"));
  EXPECT_EQ(text, "x+y+");

  text = "abc";
  EXPECT_TRUE(u().stringReplace(text, "", "z"));  // must terminate
  EXPECT_EQ(text, "abc");
}

TEST(TextOpsTest, CaseFoldingTouchesOnlyAsciiLetters) {
  // The high bytes are letters in UTF-8 and in Latin-1. Folding them by locale would damage
  // multi-byte characters.
  const std::string mixed = "AbZz09-\xC3\x84\xE4";
  EXPECT_EQ(u().toLower(mixed), "abzz09-\xC3\x84\xE4");
  EXPECT_EQ(u().toUpper(mixed), "ABZZ09-\xC3\x84\xE4");
}

TEST(TextOpsTest, TrimRemovesRunsButKeepsTextsMadeOnlyOfTheCharacter) {
  struct Case {
    bool left;
    const char* in;
    char c;
    const char* out;
  };
  const std::vector<Case> cases = {
      {true, "{{x}", '{', "x}"},   {false, "}}}", '}', "}}}"}, {true, "{{{", '{', "{{{"},
      {false, "x}}", '}', "x"},    {true, "", '{', ""},         {false, "", '}', ""},
      {true, "x{", '{', "x{"},     {false, "}x", '}', "}x"},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    if (c.left) {
      u().trimLeft(text, c.c);
    } else {
      u().trimRight(text, c.c);
    }
    EXPECT_EQ(text, c.out) << (c.left ? "trimLeft '" : "trimRight '") << c.in << "'";
  }
}

TEST(TextOpsTest, CompareNoCase) {
  EXPECT_EQ(u().compareNoCase("ABC", "abc"), 0);
  // Just the sign of the result is relied on. A text that is the beginning of the other sorts
  // first.
  EXPECT_LT(u().compareNoCase("ab", "abc"), 0);
  EXPECT_GT(u().compareNoCase("abc", "AB"), 0);
  EXPECT_LT(u().compareNoCase("abc", "ABD"), 0);
  EXPECT_EQ(u().compareNoCase("", ""), 0);
  // Bytes above 0x7F compare as unsigned.
  EXPECT_GT(u().compareNoCase("\xE4", "z"), 0);
}

TEST(TextOpsTest, ZchinohalfCutsAtWholeCharacters) {
  const std::string two = "\xE4\xB8\xAD\xE6\x96\x87";  // two 3-byte characters
  struct Case {
    std::string text;
    int32_t limit;
    std::string out;
  };
  // The limit counts bytes and -1 means no limit. With limit 4 the first character takes three
  // bytes and the second would end at six, so three bytes remain.
  const std::vector<Case> cases = {
      {two, 4, "\xE4\xB8\xAD"},
      {two, 6, two},
      {two, -1, two},
      {two, 0, ""},
      {two, 3, "\xE4\xB8\xAD"},
      {two, 2, ""},
      {"ab\xC3\xA9", 3, "ab"},
      {"a\tb\nc", 4, "a\tb\n"},
      // Stray continuation bytes count as one each.
      {"\x80\x80\x80", 2, "\x80\x80"},
      // A lead byte whose character runs past the end is cut out.
      {"ab\xF0\x9F", 3, "ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(u().Zchinohalf(c.text, c.limit), c.out) << "limit " << c.limit;
  }
}

TEST(TextOpsTest, Unicode2Utf8FromTheAnsiCodePage) {
  // The cases below need this default; a code page left over from another test would change their
  // results.
  EXPECT_EQ(u().ansiCodePage(), "CP936");
  // "中文" in GBK.
  EXPECT_EQ(u().Unicode2Utf8("\xD6\xD0\xCE\xC4"), "\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(u().Unicode2Utf8("plain"), "plain");
  EXPECT_EQ(u().Unicode2Utf8(""), "");
  EXPECT_EQ(u().Unicode2Utf8(nullptr), "");
  // An undefined byte becomes the replacement character; the rest survives.
  EXPECT_EQ(u().Unicode2Utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A cut-off double-byte character at the end.
  EXPECT_EQ(u().Unicode2Utf8("a\xD6"), "a\xEF\xBF\xBD");

  u().setAnsiCodePage("CP1252");
  EXPECT_EQ(u().Unicode2Utf8("caf\xE9"), "caf\xC3\xA9");
  // An unknown code page shows up at conversion, where even plain ASCII gives an empty text.
  u().setAnsiCodePage("NO-SUCH-CODE-PAGE");
  EXPECT_EQ(u().Unicode2Utf8("abc"), "");
  u().setAnsiCodePage("CP936");
}

TEST(TextOpsTest, Utf8AndUtf16RoundTrip) {
  const std::string text = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A é 中 😀
  const std::u16string wide = u().utf8toWStr(text);
  // The last character, U+1F600, needs a surrogate pair: less 0x10000 it is 0xF600, whose upper
  // ten bits give 0xD800 + 0x3D and lower ten 0xDC00 + 0x200.
  EXPECT_EQ(wide, (std::u16string{u'A', 0x00E9, 0x4E2D, 0xD83D, 0xDE00}));
  EXPECT_EQ(u().wstrToUtf8(wide), text);
  EXPECT_EQ(u().utf8toWStr(""), u"");
  EXPECT_EQ(u().wstrToUtf8(u""), "");
}

TEST(TextOpsTest, InvalidInputConvertsToEmpty) {
  // One bad sequence empties the whole result, valid letters included, while Unicode2Utf8 puts in
  // a replacement character. The literal with "b" is split because b is a hex digit and would
  // otherwise join the escape before it.
  const std::vector<std::string> badUtf8 = {
      "\xC3",                  // cut off
      "a\x80" "b",             // stray continuation byte
      "\xC0\xAF",              // overlong
      "\xED\xA0\x80",          // encoded surrogate
      "\xF4\x90\x80\x80",      // beyond U+10FFFF
      "\xFF",
  };
  for (const auto& s : badUtf8) EXPECT_EQ(u().utf8toWStr(s), u"") << "input size " << s.size();

  const std::vector<std::u16string> badUtf16 = {
      std::u16string{u'a', char16_t(0xD800)},           // lone high surrogate
      std::u16string{char16_t(0xDC00), u'a'},           // lone low surrogate
      std::u16string{char16_t(0xD800), char16_t(0xD800)},
  };
  for (const auto& w : badUtf16) EXPECT_EQ(u().wstrToUtf8(w), "");
}

}  // namespace
