/*
 * Checks which departments, users and add-ins a user may see, and the XML built from that. Roles
 * come from the user himself, from his departments and from the everyone role; the departments
 * they name form the visible set. With server setting 0x10 the lists are cut down to that set,
 * without it everyone gets the whole tree. The fixture holds a department that is its own parent
 * and a pair that are each other's parent, so walks down the tree must end on cycles.
 */
#include <regex>

#include <gtest/gtest.h>

#include "support/HandBuiltTenant.h"

using namespace directorytest;

namespace {

// D1 ─┬─ D2 ── D4        D5 (its own parent)      D6 ⇄ D7
//     └─ d3
class OrgVisibilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RP sits on D1 only to show that a parent's role does not pass down: it would open D5 to
    // members of D2. The last argument is the root id that the root lookup returns.
    t.org("D1", "", 1, {"RP"}, "D1");
    t.org("D2", "D1", 9, {}, "D1");
    t.org("d3", "D1", 1, {}, "D1");
    t.org("D4", "D2", 4, {"R2"}, "D1");
    t.org("D5", "D5", 5);
    t.org("D6", "D7", 6);
    t.org("D7", "D6", 7);
    t.user("U1", 0, {"D2"}, {"R1"}, 100);
    // U2 has status 2 and is therefore unlisted, yet he still has roles and roots. His modify date
    // of 200 matters to the since query further down.
    t.user("U2", 2, {"D2", "D4"}, {}, 200);
    t.user("U3", 1, {"d3"}, {"R3"}, 300);
    t.user("U4", 0, {"D4", "D2"}, {"R2"});
    t.user("U6", 0, {"D6"});
    t.user("U7", 1, {"D7"});
    t.role("EV", "everyone", 1, {"D1"});
    t.role("R1", "one", 1, {"D2"});
    t.role("R2", "dept", 1, {"D4"});
    // The role's status of 0 switches it off, so U3 holds it without gaining d3.
    t.role("R3", "off", 0, {"d3"});
    t.role("RP", "parent", 1, {"D5"});
    t.finish();
  }

  IdSet visible(const std::string& user) {
    // The leftover entry proves that the call replaces the set instead of adding to it.
    IdSet ids{"stale"};
    t.tenant->GetUserVisibleOrgIds(user, ids);
    return ids;
  }
  std::string allXml(const std::string& user) {
    std::string xml, syncId;
    EXPECT_TRUE(t.tenant->GenAllOrgXml(user, xml, syncId));
    return xml;
  }
  std::string head(const std::string& id) { return t.tenant->GetOrgItem(id, false)->CachedHeadXml(); }

  HandBuiltTenant t{"VT"};
};

TEST_F(OrgVisibilityTest, RolesThatApplyToAUser) {
  std::string roles;
  t.tenant->GetUserRoleIds("U1", roles);
  EXPECT_EQ("EV;R1", roles) << "own roles and the everyone role; not the role of a parent department";
  roles.clear();
  t.tenant->GetUserRoleIds("U4", roles);
  EXPECT_EQ("EV;R2", roles) << "a role of his own and of his department counts once";
  roles.clear();
  t.tenant->GetUserRoleIds("U3", roles);
  EXPECT_EQ("EV", roles) << "a role of status 0 does not apply";
  roles.clear();
  // An unknown user does not even get the everyone role.
  t.tenant->GetUserRoleIds("nobody", roles);
  EXPECT_EQ("", roles);
}

TEST_F(OrgVisibilityTest, VisibleDepartmentsAreTheUnionOfTheRoles) {
  // For U1, EV gives D1 and R1 gives D2. U2 gets D1 from EV and D4 from R2, which he holds only
  // through his membership of D4.
  EXPECT_EQ((IdSet{"D1", "D2"}), visible("U1"));
  EXPECT_EQ((IdSet{"D1", "D4"}), visible("U2")) << "no role of his own: the everyone role and his departments'";
  EXPECT_EQ((IdSet{"D1"}), visible("U3"));
  EXPECT_EQ((IdSet{}), visible("nobody"));
}

TEST_F(OrgVisibilityTest, WholeListWithoutRoleVisibility) {
  const std::string xml = allXml("whoever");
  // The text stops before the members of D2. Sub-departments follow their ids and not their order
  // numbers: D2 with 9 comes before d3 with 1. D1 has no members, so its element closes right
  // after them.
  const std::string expected =
      "<l><ao>" + head("D1") + "<o s1=\"\" s2=\"D2\" s3=\"Dept D2\" s4=\"9\" />" +
      "<o s1=\"\" s2=\"d3\" s3=\"Dept d3\" s4=\"1\" /></o>" + head("D2") +
      "<o s1=\"\" s2=\"D4\" s3=\"Dept D4\" s4=\"4\" />";
  // Position 0 makes this a check of how the list begins, not merely of what it contains.
  EXPECT_EQ(0u, xml.find(expected)) << xml;
  // A sub-department stored with a lower-case id is listed under its parent,
  // and every department once, in id order.
  for (const char* id : {"\"D1\" s3", "\"D2\" s3", "\"D4\" s3", "\"D5\" s3", "\"D6\" s3", "\"D7\" s3",
                         "\"d3\" s3"})
    EXPECT_NE(std::string::npos, xml.find(std::string("s2=") + id)) << id;
  // The two closing tags are 5 + 4 = 9 characters long.
  EXPECT_EQ("</ao></l>", xml.substr(xml.size() - 9));
  // Without role visibility the user id has no influence, so even an unknown user gets the same
  // list.
  EXPECT_EQ(xml, allXml("U1"));
}

TEST_F(OrgVisibilityTest, WholeListByRole) {
  t.setServerConfig(0x10);
  // With no visible department the answer is still a well-formed, empty list.
  EXPECT_EQ("<l><ao></ao></l>", allXml("nobody"));
  const std::string u1 = allXml("U1");
  // D1 lists only its visible sub-department D2; D2 lists none.
  EXPECT_EQ("<l><ao>" + head("D1") + "<o s1=\"\" s2=\"D2\" s3=\"Dept D2\" s4=\"9\" /></o>" + head("D2") +
                t.tenant->GetOrgItem("D2", false)->CachedMemberXml() + "</o></ao></l>",
            u1);
  std::string syncId;
  std::string xml;
  t.tenant->GenAllOrgXml("U1", xml, syncId);
  EXPECT_TRUE(std::regex_match(syncId, std::regex("[0-9a-f]{32}_" + std::to_string(xml.size()) + "_[0-9]+")))
      << syncId;
  std::string second;
  std::string secondXml;
  t.tenant->GenAllOrgXml("U1", secondXml, second);
  // The first 33 characters are the digest and its underscore. The time at the end may differ
  // between the two calls, so it is not compared.
  EXPECT_EQ(syncId.substr(0, 33), second.substr(0, 33));
}

TEST_F(OrgVisibilityTest, OneDepartmentAndItsParts) {
  const OrgItemPtr d2 = t.tenant->GetOrgItem("D2", false);
  // The set passed in limits which sub-departments are named. D4 is not in it, so only the members
  // remain, whereas GenOrgXmlAll names D4 as well.
  EXPECT_EQ(head("D2") + d2->CachedMemberXml() + "</o>", d2->GenOrgXml(IdSet{"D1"}));
  EXPECT_EQ(head("D2") + "<o s1=\"\" s2=\"D4\" s3=\"Dept D4\" s4=\"4\" />" + d2->CachedMemberXml() + "</o>",
            d2->GenOrgXmlAll());
  EXPECT_EQ("<o s1=\"\" s2=\"D4\" s3=\"Dept D4\" s4=\"4\" />", d2->GenSubOrgXml());
  EXPECT_EQ("", d2->GenSubOrgItemXml("NOPE"));
  // Listed members only: U2 (status 2) is left out.
  EXPECT_EQ(std::string::npos, d2->CachedMemberXml().find("U2"));
  EXPECT_NE(std::string::npos, d2->CachedMemberXml().find("U1"));

  // A department without sub-departments or listed members.
  OrgItem bare;
  bare.SetSSID("VT");
  bare.SetParentID("P");
  bare.SetOrgID("X");
  bare.SetOrgName("a&b");
  // An id that matches no department of the tenant is skipped in the output.
  bare.AddSubOrgId("NOPE");
  // The order number was never set and shows its default of 10000.
  EXPECT_EQ("<o s1=\"P\" s2=\"X\" s3=\"a&amp;b\" s4=\"10000\" ></o>", bare.GenOrgXmlAll())
      << "empty caches are built for the answer only";
  EXPECT_EQ("", bare.CachedHeadXml());

  std::string xml = "old";
  // The id matches in any case. A failed call below empties the text, so a caller cannot mistake
  // the previous answer for a new one.
  EXPECT_TRUE(t.tenant->GetOrgFullXml("anyone", "d2", xml));
  EXPECT_EQ(d2->GenOrgXmlAll(), xml);
  EXPECT_FALSE(t.tenant->GetOrgFullXml("anyone", "NOPE", xml));
  EXPECT_EQ("", xml);
}

TEST_F(OrgVisibilityTest, OneDepartmentByRole) {
  t.setServerConfig(0x10 | 0x2);
  std::string xml;
  EXPECT_FALSE(t.tenant->GetOrgFullXml("U1", "D4", xml)) << "not visible to U1";
  EXPECT_EQ("", xml);
  ASSERT_TRUE(t.tenant->GetOrgFullXml("U1", "D1", xml));
  // D1 has d3 as well, but U1's roles do not reach it, so only D2 is named.
  EXPECT_EQ(head("D1") + "<o s1=\"\" s2=\"D2\" s3=\"Dept D2\" s4=\"9\" /></o>", xml)
      << "only the visible sub-departments";
  std::string all;
  UserMgr::instance().GetOrgFullXml("VT", "U2", "D4", all);
  // U2 may see D4 because R2 belongs to that department.
  EXPECT_EQ(head("D4") + t.tenant->GetOrgItem("D4", false)->CachedMemberXml() + "</o>", all);
}

TEST_F(OrgVisibilityTest, UsersBelowADepartmentStopAtCycles) {
  IdSet ids{"KEEP"};
  t.tenant->GetOrgItem("D1", false)->GetAllUserIds(ids);
  // U2 is below D1 but left out for his status. U4 is in both D2 and D4 and counts once in the
  // set, and the entry already there is kept.
  EXPECT_EQ((IdSet{"KEEP", "U1", "U3", "U4"}), ids) << "listed members of D1 and everything below";
  ids.clear();
  t.tenant->GetOrgItem("D6", false)->GetAllUserIds(ids);
  // D6 leads to D7 and back to D6, so the walk has to remember where it has been.
  EXPECT_EQ((IdSet{"U6", "U7"}), ids);
  ids.clear();
  t.tenant->GetOrgItem("D5", false)->GetAllUserIds(t.tenant->TakeOrgSnapshot(), ids);
  EXPECT_TRUE(ids.empty());
}

TEST_F(OrgVisibilityTest, UsersOfTheVisibleDepartments) {
  std::map<std::string, std::string> xmls;
  IdSet ids;
  t.tenant->GetOrgUserInfoXml("U1", "", xmls, ids, true);
  // Role visibility is off, so all departments count, including the cyclic ones. Only U2 is
  // missing, for his status.
  EXPECT_EQ((IdSet{"U1", "U3", "U4", "U6", "U7"}), ids);
  EXPECT_EQ(5u, xmls.size());
  t.setServerConfig(0x10);
  xmls.clear();
  ids.clear();
  t.tenant->GetOrgUserInfoXml("U1", "150", xmls, ids, false);
  // Now only D1 and D2 are visible, with U1, U2 and U4 as members. The ids name the listed ones,
  // while the XML map goes by date: U1 at 100 is too old and U2 at 200 qualifies, so the two
  // results need not overlap.
  EXPECT_EQ((IdSet{"U1", "U4"}), ids);
  EXPECT_EQ(1u, xmls.size()) << "changed since 150, whatever the status";
  EXPECT_TRUE(xmls.count("U2"));
}

TEST_F(OrgVisibilityTest, RootsAndAddins) {
  std::string roots = "x";
  t.tenant->GetUserDeptRootIds("U2", roots);
  // U2 belongs to D2 and D4, which both have D1 as their root.
  EXPECT_EQ("D1;D1", roots) << "one entry per department, duplicates included";
  t.tenant->GetUserDeptRootIds("nobody", roots);
  EXPECT_EQ("", roots);
  t.user("U8", 0, {});
  t.tenant->GetUserDeptRootIds("U8", roots);
  EXPECT_EQ("", roots);

  auto addin = [&](const char* id, int isPublic, int status) {
    auto a = std::make_shared<AddinItem>();
    a->SetAddinId(id);
    a->SetIsPublic(isPublic);
    a->SetStatus(status);
    t.tenant->AddAddinItem(a);
  };
  addin("PUB", 1, 1);
  addin("OFF", 1, 0);
  addin("ROLE", 0, 1);
  // ROLE is not public, so it reaches only holders of R1. OFF is public but disabled, so it can
  // arrive only through the grant to the everyone role.
  t.tenant->GetEmpPowerMgr()->AddEmpAddin("R1", "ROLE");
  t.tenant->GetEmpPowerMgr()->AddEmpAddin("EV", "OFF");
  IdSet ids{"stale"};
  t.tenant->GetUserAddinIds("U3", ids);
  EXPECT_EQ((IdSet{"OFF", "PUB"}), ids) << "the everyone role grants OFF; public ones must be enabled";
  t.tenant->GetUserAddinIds("U1", ids);
  EXPECT_EQ((IdSet{"OFF", "PUB", "ROLE"}), ids);
  // Without any role, only the public and enabled add-in is left.
  t.tenant->GetUserAddinIds("nobody", ids);
  EXPECT_EQ((IdSet{"PUB"}), ids);
}

}  // namespace
