/*
 * Fixes the edge cases of CAtStringMgr's text helpers: delimited lists, "name = value" texts,
 * in-place edits and number texts. The helpers are static and keep to the strings passed in, and
 * several change their argument, so the order of the checks matters where one string is used
 * again. Results are mostly 1 or 0, with the text in an out parameter.
 */
#include "CAtStringMgr.h"

#include <gtest/gtest.h>

namespace TorvikServer {
namespace WexCom {
namespace {

using M = CAtStringMgr;

TEST(CAtStringMgr, DelimitedLists) {
  EXPECT_EQ(3, M::CountItems("a;b;c", ";"));
  // A trailing delimiter opens no further item, but an empty item in the middle counts.
  EXPECT_EQ(1, M::CountItems("a;", ";"));
  EXPECT_EQ(3, M::CountItems("a;;b", ";"));
  EXPECT_EQ(0, M::CountItems("", ";"));
  std::string item;
  EXPECT_EQ(1, M::GetItem("a;b;c", 1, item, ";"));
  EXPECT_EQ("b", item);
  // An index past the end also clears the out item, which still held "b".
  EXPECT_EQ(0, M::GetItem("a;b;c", 3, item, ";"));
  EXPECT_EQ("", item);
  EXPECT_EQ(0, M::GetItem("a;b;c", -1, item, ";"));
  EXPECT_EQ(2, M::FindItem("a;b;c", "c", ";"));
  EXPECT_EQ(-1, M::FindItem("a;b;c", "d", ";"));
  EXPECT_EQ(1, M::HasItem("a;b", "a", ";"));

  std::string list = "whole";
  // Without a delimiter the whole list is the item and the list becomes empty; the next pop then
  // answers 0.
  EXPECT_EQ(1, M::PopItem(list, item, ";"));
  EXPECT_EQ("whole", item);
  EXPECT_EQ("", list);
  EXPECT_EQ(0, M::PopItem(list, item, ";"));

  std::string name, value;
  list = " x ; 1 ;y;2";
  // The pair is trimmed of blanks and cut off the list together with its delimiter.
  EXPECT_EQ(1, M::PopPair(list, name, value, ";"));
  EXPECT_EQ("x", name);
  EXPECT_EQ("1", value);
  EXPECT_EQ("y;2", list);
  // An empty value asks for the name alone: y matches although its value is 2.
  EXPECT_EQ(1, M::HasPair("x;1;y;2", "y", "", ";"));
  EXPECT_EQ(0, M::HasPair("x;1;y;2", "y", "3", ";"));
  list = "nodelimiter";
  // A pair needs a delimiter between name and value, unlike a single item in PopItem().
  EXPECT_EQ(0, M::PopPair(list, name, value, ";"));

  struct Removal {
    std::string list, item, after;
  };
  // Removing the last item leaves the delimiter before it. The list is tidied even when nothing
  // matches: "a;b;" without an "x" still loses its trailing delimiter, and leading ones go as
  // well.
  for (const Removal& r : std::vector<Removal>{{"a;b;c", "b", "a;c"},
                                               {"a;b;c", "a", "b;c"},
                                               {"a;b;c", "c", "a;b;"},
                                               {";;a;b", "b", "a;"},
                                               {"a;b;", "x", "a;b"},
                                               {"a;b", "", "a;b"}}) {
    std::string l = r.list;
    M::RemoveItem(l, r.item, ";");
    EXPECT_EQ(r.after, l) << r.list << " - " << r.item;
  }
  list.clear();
  M::AppendItem(list, "a", ";");
  M::AppendItem(list, "b", ";");
  M::AppendPair(list, "n", "v", ";");
  EXPECT_EQ("a;b;n;v", list);
}

TEST(CAtStringMgr, AssignmentsAndTexts) {
  EXPECT_EQ("2", M::GetAssignValue("x = 1; y = 2", "y", "d"));
  EXPECT_EQ("d", M::GetAssignValue("x = 1; y = 2", "z", "d"));
  // A name present without a value gives an empty text; the default is for a missing name.
  EXPECT_EQ("", M::GetAssignValue(";flag;", "flag", "d"));
  EXPECT_EQ("ababab", M::Repeat("ab", 3));
  EXPECT_EQ("---", M::RepeatChar('-', 3));
  std::string t = "abcdef";
  M::DropRight(t, 2);
  EXPECT_EQ("abcd", t);
  M::DropRight(t, 10);
  EXPECT_EQ("", t);
  t = "abcdef";
  // The end is exclusive: 1 to 3 removes "bc", two characters, so the 3 returned is not the count
  // removed.
  EXPECT_EQ(3, M::DeleteRange(t, 1, 3));
  EXPECT_EQ("adef", t);
  EXPECT_EQ(2, M::DeleteRange(t, 2, -1));
  EXPECT_EQ("adef", t) << "a negative end removes nothing";
  // Position 4 equals the length and appends; 7 lies past the length of 6 and is ignored.
  M::InsertText(t, "XY", 4);
  EXPECT_EQ("adefXY", t);
  M::InsertText(t, "no", 7);
  EXPECT_EQ("adefXY", t);
  t = "aabb";
  M::RemoveText(t, "ab");
  EXPECT_EQ("", t) << "the first removal makes the second occurrence";
  t = "a-b-c";
  M::RemoveChar(t, '-');
  EXPECT_EQ("abc", t);
  EXPECT_EQ(1, M::IsChar("x", 'x'));
  EXPECT_EQ(0, M::IsChar("xx", 'x'));
}

TEST(CAtStringMgr, Numbers) {
  EXPECT_EQ("3.14", M::FormatDouble(3.14159, 2, false));
  EXPECT_EQ("3.1", M::FormatDouble(3.14159, 2, true));
  EXPECT_EQ("1.5", M::FormatNumberText("1.500", 3, true));
  EXPECT_EQ("2.000", M::FormatNumberText("2", 3, false));
  // Zeros are cut only after a decimal point, so "100" stays, and a point left bare goes too.
  for (const auto& c : std::vector<std::pair<std::string, std::string>>{
           {"1.500", "1.5"}, {"2.000", "2"}, {"12.", "12"}, {"100", "100"}, {".50", ".50"}}) {
    std::string t = c.first;
    M::TrimZeros(t);
    EXPECT_EQ(c.second, t) << c.first;
  }
  for (const char* yes : {"-5", "0", "123"}) EXPECT_EQ(1, M::IsInteger(yes)) << yes;
  // A leading zero is refused unless the number is 0 itself, and so is a plus sign.
  for (const char* no : {"007", "+5", "", "1.0"}) EXPECT_EQ(0, M::IsInteger(no)) << no;
  // A lone "-" and a text starting with the point pass, while one ending with the point does not.
  for (const char* yes : {"0", "0.5", "-12", ".5", "-"}) EXPECT_EQ(1, M::IsNumber(yes)) << yes;
  for (const char* no : {"012", "1-2", "1.2.3", "12.", "", "1a"}) EXPECT_EQ(0, M::IsNumber(no)) << no;
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
