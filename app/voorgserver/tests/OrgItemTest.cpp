/*
 * Exercises a department record: its member table, its role and sub-department id sets, and the
 * XML built from them. Members are keyed by id in any case and filtered by status when listed. XML
 * is generated on request, while the cached text changes only when a Gen method rebuilds it, so
 * several tests build first, then edit, then compare old and new text. Copying a department shares
 * its member records, but later edits to the copy's tables must not reach the source.
 */
#include "OrgItem.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

// The user XML is a fixed stub naming only the id, so tests that read stored user XML can tell it
// from the generated member element, which also carries name and order. A status of 0 makes the
// member listed by default.
OrgMemberItemPtr member(const std::string& id, const std::string& name, int32_t order, int32_t status = 0,
                        const std::string& position = "", int64_t modified = 0) {
  auto m = std::make_shared<OrgMemberItem>();
  m->SetMemberID(id);
  m->SetMemberName(name);
  m->SetOrderID(order);
  m->SetUserStatus(status);
  m->SetPositionID(position);
  m->SetModifyDate(modified);
  m->SetUserXml("<u s1=\"" + id + "\"></u>");
  return m;
}

TEST(OrgItem, OpenTagAndMemberElementsEscapeNamesOnly) {
  OrgItem org;
  org.SetParentID("P&1");
  org.SetOrgID("D<1>");
  org.SetOrgName("A & <B> 'c' \"d\"");
  org.SetOrderID(-3);
  // Only s3 goes through escaping. Ids are written raw, so P&1 and D<1> come out unchanged.
  EXPECT_EQ("<o s1=\"P&1\" s2=\"D<1>\" s3=\"A &amp; &lt;B&gt; &apos;c&apos; &quot;d&quot;\" s4=\"-3\" >",
            org.GenOrgHeadXml());
  EXPECT_EQ("<u s1=\"u&1\" s2=\"A&amp;B\" s3=\"5\" />", member("u&1", "A&B", 5)->GenMemberXml());
  // The s4 attribute appears only when a position id is set, and that id is written raw as well.
  EXPECT_EQ("<u s1=\"u1\" s2=\"A\" s3=\"5\" s4=\"P<1\" />", member("u1", "A", 5, 0, "P<1")->GenMemberXml());
  // A member of type 2 yields no element at all. AddOrgMemberItem forces the type to 1, as the
  // next test shows, so this case needs an item outside a department.
  auto other = member("u2", "B", 1);
  other->SetMemberType(2);
  EXPECT_EQ("", other->GenMemberXml());
}

TEST(OrgItem, MembersByIdInAnyCaseAndListedByStatus) {
  OrgItem org;
  auto typed = member("u1", "One", 1, 0);
  typed->SetMemberType(2);
  org.AddOrgMemberItem(typed);
  EXPECT_EQ(1, typed->GetMemberType()) << "every member a department holds is a user";
  org.AddOrgMemberItem(member("U2", "Two", 2, 1, "", 50));
  org.AddOrgMemberItem(member("U3", "Three", 3, 2, "", 100));
  // Status 4 keeps U4 out of the listed ids, and a modify date of -1 keeps it out of the since
  // queries even when they start at 0.
  org.AddOrgMemberItem(member("U4", "Four", 4, 4, "", -1));
  org.AddOrgMemberItem(nullptr);
  EXPECT_EQ(typed, org.GetOrgMemberItem("U1"));
  IdSet ids;
  org.GetUserMemberIds(ids);
  // Statuses 0 and 1 count as listed, 2 and 4 do not. The id keeps the case it was added with,
  // hence u1.
  EXPECT_EQ((IdSet{"U2", "u1"}), ids);
  org.GetAllMemberIds(ids);
  EXPECT_EQ((IdSet{"U2", "U3", "U4", "u1"}), ids);
  ids = {"keep"};
  org.AddUserMemberIds(ids);
  EXPECT_EQ((IdSet{"U2", "keep", "u1"}), ids);

  // Results are added to the map: the entry already there plus u1 and U2 makes 3.
  std::map<std::string, std::string> xmls{{"other", "x"}};
  org.GetUserMemberXmls(xmls);
  EXPECT_EQ(3u, xmls.size());
  EXPECT_FALSE(xmls.count("U3"));
  // Text that is not a number counts as 0, so both values give the same answer.
  for (const char* since : {"0", "abc"}) {
    xmls.clear();
    org.GetUserMemberXmlsSince(since, xmls);
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"U2", "<u s1=\"U2\"></u>"}, {"U3", "<u s1=\"U3\"></u>"}, {"u1", "<u s1=\"u1\"></u>"}}),
              xmls)
        << since << ": every member changed at or after 0, whatever its status";
  }
  xmls.clear();
  // The leading digits are used, so 60x means 60: u1 at 0 and U2 at 50 drop out, U3 at 100 stays
  // although its status keeps it unlisted.
  org.GetUserMemberXmlsSince("60x", xmls);
  EXPECT_EQ((std::map<std::string, std::string>{{"U3", "<u s1=\"U3\"></u>"}}), xmls);

  // A second member whose id differs in case replaces the first.
  org.AddOrgMemberItem(member("U1", "One again", 9));
  EXPECT_EQ("One again", org.GetOrgMemberItem("u1")->GetMemberName());
  EXPECT_TRUE(org.RemoveOrgMemberItem("u3"));
  EXPECT_FALSE(org.RemoveOrgMemberItem("U3"));
}

TEST(OrgItem, MemberXmlCacheChangesOnlyWhenRebuilt) {
  OrgItem org;
  org.AddOrgMemberItem(member("U1", "One", 1));
  org.GenOrgXmlData();
  const std::string before = org.CachedMemberXml();
  EXPECT_EQ("<u s1=\"U1\" s2=\"One\" s3=\"1\" />", before);
  org.AddOrgMemberItem(member("U2", "Two", 2, 2));  // not listed
  org.AddOrgMemberItem(member("U3", "Three", 3));
  org.RemoveOrgMemberItem("U1");
  // Two adds and a removal leave the cached text alone. The generating call after it then sees U1
  // gone, U2 unlisted for its status 2, and only U3 left.
  EXPECT_EQ(before, org.CachedMemberXml());
  EXPECT_EQ("<u s1=\"U3\" s2=\"Three\" s3=\"3\" />", org.GenUserMemberXml());
}

TEST(OrgItem, CopiesShareTheMemberRecords) {
  OrgItem org;
  org.SetOrgID("D1");
  org.AddRoleId("r1");
  org.AddSubOrgId("d2");
  // Role and sub-department ids are stored in upper case, so d2 and D2 collapse into one entry and
  // r1 reads back as R1.
  org.AddSubOrgId("D2");
  org.AddOrgMemberItem(member("U1", "One", 1));
  // The caches are filled before the copy so that the head comparison below has text to compare.
  org.GenOrgXmlData();
  OrgItem copy;
  copy = org;
  EXPECT_EQ(org.GetOrgMemberItem("U1"), copy.GetOrgMemberItem("U1"));
  EXPECT_EQ(org.CachedHeadXml(), copy.CachedHeadXml());
  EXPECT_EQ((IdSet{"R1"}), copy.RoleIds());
  EXPECT_EQ((IdSet{"D2"}), copy.SubOrgIds());
  copy.RemoveOrgMemberItem("U1");
  copy.RemoveRoleId("R1");
  EXPECT_TRUE(org.GetOrgMemberItem("U1"));
  EXPECT_EQ((IdSet{"R1"}), org.RoleIds());
}

// The member elements of an XML, sorted: the table's order is its own.
std::vector<std::string> elements(const std::string& xml) {
  std::vector<std::string> out;
  for (std::size_t at = 0; (at = xml.find("<u ", at)) != std::string::npos;) {
    // Adding 2 steps past the closing mark, so the next search starts after this element. Elements
    // must close themselves, as GenMemberXml writes them.
    const std::size_t end = xml.find("/>", at) + 2;
    out.push_back(xml.substr(at, end - at));
    at = end;
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(OrgItem, ALargeDepartmentsCopyChangesOnlyItself) {
  OrgItem org;
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    org.AddOrgMemberItem(member("U" + std::to_string(i), "N" + std::to_string(i), i));
    // The expected list describes the copy after its edits, not the source: 5 is replaced, 7 is
    // left out and NEW is added below, so 998 + 1 + 1 = 1000 elements.
    if (i == 5) {
      expected.push_back(member("u5", "Five", 5)->GenMemberXml());
    } else if (i != 7) {
      expected.push_back(member("U" + std::to_string(i), "N" + std::to_string(i), i)->GenMemberXml());
    }
  }
  expected.push_back(member("NEW", "New", 1)->GenMemberXml());
  std::sort(expected.begin(), expected.end());
  org.GenUserMemberXml();
  const std::string before = org.CachedMemberXml();
  EXPECT_EQ(1000u, elements(before).size());

  OrgItem copy(org);
  copy.AddOrgMemberItem(member("u5", "Five", 5));
  EXPECT_TRUE(copy.RemoveOrgMemberItem("U7"));
  copy.AddOrgMemberItem(member("NEW", "New", 1));
  // Adding u5 replaces U5, removing U7 takes one away and NEW adds one, so the count is still
  // 1000.
  EXPECT_EQ(1000u, copy.MemberCount());
  EXPECT_EQ(before, copy.CachedMemberXml()) << "the cache changes only when rebuilt";
  EXPECT_EQ(expected, elements(copy.GenUserMemberXml()));
  EXPECT_EQ(before, org.CachedMemberXml());
  EXPECT_EQ(1000u, org.MemberCount());
  EXPECT_EQ("N5", org.GetOrgMemberItem("U5")->GetMemberName());
  EXPECT_TRUE(org.GetOrgMemberItem("U7"));
  EXPECT_FALSE(org.GetOrgMemberItem("NEW"));
  // Rebuilding the source must give its original members. Sorted elements are compared because the
  // rebuilt order is not promised.
  EXPECT_EQ(elements(before), elements(org.GenUserMemberXml()));
  IdSet ids;
  copy.GetAllMemberIds(ids);
  EXPECT_EQ(1000u, ids.size());
  EXPECT_EQ(1u, ids.count("NEW"));
}

}  // namespace
