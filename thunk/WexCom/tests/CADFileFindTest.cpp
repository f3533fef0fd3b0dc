/*
 * Tests how CADFileFind turns a file-list reply into entries and how its automation members hand
 * them out. Replies are fed in as text, without a server. The first tests read the C++ entries
 * directly; the later ones go through Invoke, where the result code and the out value are checked
 * separately. Together they fix the parsing rules, the cursor and the lifetime of views.
 */
#include "CADFileFind.h"

#include <gtest/gtest.h>

#include <string>

namespace TorvikServer {
namespace WexCom {
namespace {

// Wraps items in the two outer elements, so a case need only give what differs.
std::string fsml(const std::string& items) { return "<FSList><FSML>" + items + "</FSML></FSList>"; }

// Entries as "name/class/ace/dir", joined by "|".
std::string entries(CADFileFind& list) {
  std::string out;
  for (const auto& e : list.items()) {
    if (!out.empty()) out += '|';
    out += e->name + "/" + std::to_string(e->classId) + "/" + std::to_string(e->ace) + "/" +
           (e->isFolder() ? "d" : "-");
  }
  return out;
}

TEST(CADFileFind, LoadsFileListReplies) {
  struct Case {
    const char* name;
    std::string body;
    std::string entries;
  };
  // The class number decides the last field: of the classes here only 105 prints "d". A missing
  // ClassID gives 102 for ROOT, 100 for FILE and 1 for FOLDER, while an FSITEM without one is
  // dropped, as is one of class 103. The two roots with ObjID 7 become one entry that keeps the
  // first name, with Ace 1 | 4 = 5.
  const std::vector<Case> cases = {
      {"an empty body", "", ""},
      {"not XML", "DLRI failed", ""},
      {"no FSML element", "<FSList><Other/></FSList>", ""},
      {"a root named twice unites its access bits",
       fsml("<ROOT ObjID=\"7\" Name=\"A\" Ace=\"1\"/><ROOT ObjID=\"7\" Name=\"B\" Ace=\"4\"/>"), "A/102/5/-"},
      {"a folder without ClassID keeps class 1", fsml("<FOLDER ObjID=\"1\" Name=\"f\"/>"), "f/1/0/-"},
      {"ClassID 0 makes a folder", fsml("<FOLDER ObjID=\"1\" Name=\"f\" ClassID=\"0\"/>"), "f/105/0/d"},
      {"a folder's contents follow it",
       fsml("<FOLDER Name=\"f\" ClassID=\"105\"> <FILE Name=\"a\"/> <FILE>b</FILE> </FOLDER>"),
       "f/105/0/d|a/100/0/-|b/100/0/-"},
      {"text first: the children are not read",
       fsml("<FOLDER ClassID=\"105\">docs<FILE Name=\"a\"/></FOLDER>"), "docs/105/0/d"},
      {"a file without a name is dropped, a folder kept",
       fsml("<FILE ObjID=\"3\"/><FOLDER ClassID=\"105\">t</FOLDER>"), "t/105/0/d"},
      {"FSITEM by class",
       fsml("<FSITEM ClassID=\"100\" Name=\"x\"/><FSITEM ClassID=\"103\" Name=\"y\"/><FSITEM Name=\"z\"/>"
            "<FSITEM ClassID=\"101\" Name=\"w\"/>"),
       "x/100/0/-|w/101/0/-"},
      {"a comment ends its element's items, the next FSML is read",
       "<L><FSML><FILE Name=\"a\"/><!-- c --><FILE Name=\"b\"/></FSML><FSML><FILE Name=\"c\"/></FSML></L>",
       "a/100/0/-|c/100/0/-"},
      {"unknown elements add nothing", fsml("<X Name=\"q\"/><FILE Name=\"a\"/>"), "a/100/0/-"},
      {"nesting past the limit is not read",
       fsml(std::string(300 * 8, ' ').replace(0, 0, [] {
         // replace(0, 0, ...) removes nothing, so the 300 nested folders go in front of the 2400
         // blanks.
         std::string s;
         for (int i = 0; i < 300; ++i) s += "<FOLDER>";
         for (int i = 0; i < 300; ++i) s += "</FOLDER>";
         return s;
       }())),
       ""},
  };
  for (const Case& c : cases) {
    // A new list per case, so neither entries nor the cursor carry over.
    CADFileFind list;
    list.LoadFileList(c.body);
    EXPECT_EQ(c.entries, entries(list)) << c.name;
  }
}

TEST(CADFileFind, AttributesAndNumbers) {
  CADFileFind list;
  // Numbers are read leniently: " 12" and "12 " give 12, while "x12" gives 0. The file size is
  // 2^32 + 5, which a 32-bit field would cut to 5.
  list.LoadFileList(fsml(
      "<ROOT ObjID=\" 12\" Name=\"r \" Type=\"3\" Style=\"x12\" RootSize=\"9\"/>"
      "<FILE Name=\"big\" FileSize=\"4294967301\" Ver=\"2\" CreatorName=\"li\" CreateDate=\"d\"/>"
      "<FOLDER Name=\"f\" bHaveSub=\"1\" Flag=\"6\" Style=\"12 \"/>"
      "<FILE Name=\"\xD6\xD0.txt\"/>"));  // the body comes in the ANSI code page
  // Stops the test on a wrong count, since the checks below index entries 0 to 3.
  ASSERT_EQ(4u, list.items().size());
  const CFileInfoItem& root = *list.items()[0];
  EXPECT_EQ(12, root.objId);
  EXPECT_EQ("r", root.name) << "trailing blanks cut";
  EXPECT_EQ("r", root.displayName) << "the name stands in for a missing display name";
  EXPECT_EQ(3, root.type);
  EXPECT_EQ(0, root.style);
  EXPECT_EQ(4294967301LL, list.items()[1]->fileSize);
  EXPECT_EQ(0, list.items()[1]->type) << "type 0 for what no root fills";
  EXPECT_EQ(1, list.items()[2]->haveSub);
  EXPECT_EQ(12, list.items()[2]->style);
  EXPECT_EQ("\xD6\xD0.txt", list.items()[3]->name) << "names in the ANSI code page";
}

TEST(CADFileFind, TheCursorAndViewsSurviveReloads) {
  CADFileFind list;
  list.LoadFileList(fsml("<FILE Name=\"a\"/><FILE Name=\"b\"/><FILE Name=\"c\"/>"));
  Variant item;
  std::vector<std::u16string> seen;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(S_OK, list.Invoke(u"FindNextFile", {}, &item));
    Variant name;
    item.asObject()->Invoke(u"sName", {}, &name);
    seen.push_back(name.asString());
  }
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"b", u"c"}), seen);
  // Preset with a text to show that a failing call still replaces the out value, here with an
  // object variant that holds null.
  Variant past(u"untouched");
  EXPECT_EQ(S_FALSE, list.Invoke(u"FindNextFile", {}, &past));
  EXPECT_EQ(Variant::Type::Object, past.type());
  EXPECT_FALSE(past.asObject()) << "a null view";

  // Fetches index 1, "b". After the reload index 1 is "y", yet the view still reads "b", so it
  // does not look its entry up by index again.
  ASSERT_EQ(S_OK, list.Invoke(u"GetFileItem", {1}, &item));
  const DispatchPtr view = item.asObject();
  list.LoadFileList(fsml("<FILE Name=\"x\"/><FILE Name=\"y\"/><FILE Name=\"z\"/>"));
  Variant name;
  view->Invoke(u"sName", {}, &name);
  EXPECT_EQ(u"b", name.asString()) << "a view keeps its entry";
  // The last fetch before the reload was index 1, and the next step gives index 2, "z", not the
  // new list's first entry.
  ASSERT_EQ(S_OK, list.Invoke(u"FindNextFile", {}, &item));
  item.asObject()->Invoke(u"sName", {}, &name);
  EXPECT_EQ(u"z", name.asString()) << "the cursor kept its place";

  Variant text(u"kept");
  // With three entries the valid indexes are 0 to 2, so -1 and 3 test both sides. The failing call
  // clears the text rather than leaving "kept".
  EXPECT_EQ(S_FALSE, list.Invoke(u"GetItemName", {-1}, &text));
  EXPECT_EQ(u"", text.asString());
  EXPECT_EQ(S_FALSE, list.Invoke(u"GetItemName", {3}, &text));
  Variant n;
  EXPECT_EQ(S_FALSE, list.Invoke(u"IsDirectory", {3}, &n));
  EXPECT_EQ(0, n.asLong());
  EXPECT_EQ(S_OK, list.Invoke(u"GetItemCount", {}, &n));
  EXPECT_EQ(3, n.asLong());
}

TEST(CADFileFind, AViewWithoutAnEntryGivesEmptyValues) {
  CADFileItem view;
  // Walks the object's own method table, so a member added later is covered too. Each result
  // starts as "x" to prove that the call overwrites it.
  for (const auto& m : view.methods()) {
    Variant v(u"x");
    EXPECT_EQ(S_OK, view.Invoke(m.first, {}, &v)) << std::string(m.second.begin(), m.second.end());
    EXPECT_TRUE(v.asString().empty() && v.asLongLong() == 0);
  }
  // The put of 5 answers S_OK, but the read below still gives 0.
  EXPECT_EQ(S_OK, view.Invoke(u"nClassID", {5})) << "a declared put changes nothing";
  EXPECT_EQ(WexDispatch::DISP_E_MEMBERNOTFOUND, view.Invoke(u"sName", {u"x"})) << "no put declared";
  Variant id;
  view.Invoke(u"nClassID", {}, &id);
  EXPECT_EQ(0, id.asLong());
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
