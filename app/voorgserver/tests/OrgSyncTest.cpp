/*
 * Checks the incremental department list a client receives when it sends the ids it holds and the
 * time of its last sync. Changes are filed as dated log entries through the user manager, then a
 * sync turns them into blocks: member removals, additions, updates, changed departments and
 * departments gone. Each test starts from a fresh hand-built tenant with D1 above D2 and D3. What
 * is sent depends both on the log and on the current state of the departments, so the order of
 * filing and editing matters.
 */
#include <gtest/gtest.h>

#include "support/HandBuiltTenant.h"

using namespace directorytest;

namespace {

class OrgSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t.org("D1", "", 1);
    t.org("D2", "D1", 2);
    t.org("D3", "D1", 3);
    t.user("U1", 0, {"D1", "D2", "D3"});
    t.user("U2", 0, {"D2"});
    t.finish();
  }

  // The stale text in xml shows that a successful sync replaces it. The default time of 1000 is
  // the T that the tests place their log dates around.
  std::string sync(const std::string& held, const std::string& since = "1000", const std::string& user = "U1") {
    std::string xml = "old", syncId;
    EXPECT_TRUE(users.GetOrgSyncXml("ST", held, user, xml, since, syncId));
    // The sync id is 32 characters, an underscore, the XML length, an underscore and a time. The
    // length therefore starts at index 33; for the 16 characters of <l><uo></uo></l> it reads 16.
    EXPECT_EQ(xml.size(), std::stoull(syncId.substr(33, syncId.find('_', 33) - 33)));
    return xml;
  }
  // Builds the expected opening tag from the stored item. The name is inserted unescaped, so this
  // suits only names without markup characters. The short form serves the member update block,
  // which carries just the two ids.
  std::string head(const std::string& id, bool full = true) {
    const auto org = t.tenant->GetOrgItem(id, false);
    std::string s = "<o s1=\"" + org->GetParentID() + "\" s2=\"" + org->GetOrgID() + "\"";
    if (full) s += " s3=\"" + org->GetOrgName() + "\" s4=\"" + std::to_string(org->GetOrderID()) + "\"";
    return s + ">";
  }

  HandBuiltTenant t{"ST"};
  UserMgr& users = UserMgr::instance();
};

TEST_F(OrgSyncTest, NothingChanged) {
  EXPECT_EQ("<l><uo></uo></l>", sync("D1;D2;D3"));
  // This setting makes visibility depend on roles. The tenant has none, so nothing is visible, and
  // the empty uo block seen above disappears too.
  t.setServerConfig(0x10);
  EXPECT_EQ("<l></l>", sync("")) << "no department on either side";
  std::string xml = "kept", syncId = "kept";
  EXPECT_FALSE(users.GetOrgSyncXml("NOPE", "D1", "U1", xml, "0", syncId));
  EXPECT_EQ("kept", xml);
  EXPECT_EQ("kept", syncId);
}

TEST_F(OrgSyncTest, NewDepartmentsComeWholeFirst) {
  const std::string xml = sync("D1;D3");
  const OrgItemPtr d2 = t.tenant->GetOrgItem("D2", false);
  // D2 is missing from the held list, so it arrives complete with its members instead of as a
  // change.
  EXPECT_EQ("<l><ao>" + d2->GenOrgXml(IdSet{"D2"}) + "</ao><uo></uo></l>", xml);
}

TEST_F(OrgSyncTest, MemberBlocksAtOrAfterTheClientTime) {
  users.AddOperLogMemberRemove("ST", "D2", "U2", "1000");  // at T: sent
  users.AddOperLogMemberAdd("ST", "d2", "u2", "1001");
  users.AddOperLogMemberUpdate("ST", "D2", "U1", "1002");
  users.AddOperLogMemberAdd("ST", "D2", "U9", "1003");    // not in the department: nothing
  users.AddOperLogMemberUpdate("ST", "D2", "U2", "999");  // before T
  // Blocks come in a fixed order: removals, additions, updates, then departments. U2 was removed
  // at 1000 and added at 1001, and both are sent, because it is a member now. Ids filed in lower
  // case come out as stored.
  EXPECT_EQ("<l><ro>" + head("D2") + "<u s1=\"U2\"></u></o></ro><ao>" + head("D2") +
                "<u s1=\"U2\" s2=\"User U2\" s3=\"10000\" s4=\"\"></u></o></ao><ui>" + head("D2", false) +
                "<u s1=\"U1\" s2=\"10000\"></u></o></ui><uo></uo></l>",
            sync("D1;D2;D3"));
}

TEST_F(OrgSyncTest, AMemberAddedThenRemovedGivesOnlyTheRemoval) {
  // U5 is not a member of D3 when the sync runs, so the addition yields nothing, as for U9 above.
  users.AddOperLogMemberAdd("ST", "D3", "U5", "2000");
  users.AddOperLogMemberRemove("ST", "D3", "U5", "2001");
  EXPECT_EQ("<l><ro>" + head("D3") + "<u s1=\"U5\"></u></o></ro><uo></uo></l>", sync("D1;D2;D3"));
}

TEST_F(OrgSyncTest, UpdatesStrictlyAfterTheClientTimeOncePerDepartment) {
  t.org("D4", "D1", 4);
  auto renamed = t.tenant->GetOrgItem("D4", true);
  renamed->SetOrgName("R&D");
  t.tenant->AddOrgItem(renamed);
  // Department updates use a strict comparison, while member entries dated exactly T are sent.
  users.AddOperLogOrgUpdate("ST", "D1", "1000");  // equal to T: not sent
  users.AddOperLogOrgUpdate("ST", "D4", "1500");
  // The same department in another case is still the same one, so two updates give a single
  // element.
  users.AddOperLogOrgUpdate("ST", "d4", "1600");
  EXPECT_EQ("<l><uo><o s1=\"D1\" s2=\"D4\" s3=\"R&amp;D\" s4=\"4\"></o></uo></l>", sync("D1;D2;D3;D4"));
}

TEST_F(OrgSyncTest, DepartmentsNoLongerSeen) {
  EXPECT_EQ("<l><uo></uo><do></do></l>", sync("D1;D2;D3;")) << "a list ending in ; names an empty id";
  // The removal must be filed while the department is still cached; once it is gone, filing
  // returns false. An empty date is accepted here, unlike for an update.
  EXPECT_TRUE(users.AddOperLogOrgRemove("ST", "D3", ""));
  t.tenant->RemoveOrgItem("D3");
  EXPECT_EQ("<l><uo></uo><do><o s1=\"D1\" s2=\"d3\"></o></do></l>", sync("D1;D2;d3", "999999"))
      << "a removal is reported however old, with the id as the client sent it";
  EXPECT_FALSE(users.AddOperLogOrgRemove("ST", "D3", "5")) << "not in the cache: nothing filed";
  t.setServerConfig(0x10);
  // No role makes D1 visible, so the do block appears, but no removal was filed for D1 and the
  // block stays empty.
  EXPECT_EQ("<l><do></do></l>", sync("D1"));
}

// With role visibility the client holds the departments as the full list
// named them, in the case they are stored: such a department is kept, and
// gets its changes, rather than being sent again whole and removed.
TEST_F(OrgSyncTest, WithRoleVisibilityADepartmentStoredInLowerCaseIsKept) {
  t.org("d5", "D1", 5);
  t.role("R1", "viewers", 1, {"d5"});
  t.user("U5", 0, {"d5"}, {"R1"});
  t.finish();
  t.setServerConfig(0x10);
  std::string all, syncId;
  ASSERT_TRUE(users.GetAllOrgXml("ST", "U5", all, syncId));
  // Confirms that the full list names the department in lower case, since the sync below sends
  // that same spelling back as the held id.
  ASSERT_NE(std::string::npos, all.find("s2=\"d5\"")) << all;
  users.AddOperLogOrgUpdate("ST", "d5", "1500");
  EXPECT_EQ("<l><uo><o s1=\"D1\" s2=\"d5\" s3=\"Dept d5\" s4=\"5\"></o></uo></l>", sync("d5", "1000", "U5"));
}

TEST_F(OrgSyncTest, SyncIdsDifferOnlyInTheirTime) {
  std::string xml1, xml2, id1, id2;
  // The second call is repeated until its id differs, because two quick calls can carry the same
  // time. Cutting at the last underscore then leaves digest and length, which must agree.
  users.GetOrgSyncXml("ST", "D1", "U1", xml1, "0", id1);
  while (id2.empty() || id2 == id1) users.GetOrgSyncXml("ST", "D1", "U1", xml2, "0", id2);
  EXPECT_EQ(xml1, xml2);
  EXPECT_EQ(id1.substr(0, id1.rfind('_')), id2.substr(0, id2.rfind('_')));
}

TEST_F(OrgSyncTest, FilingChecksItsArguments) {
  EXPECT_FALSE(users.AddOperLogOrgUpdate("ST", "D1", ""));
  EXPECT_FALSE(users.AddOperLogOrgUpdate("ST", "NOPE", "1"));
  EXPECT_FALSE(users.AddOperLogOrgUpdate("NOPE", "D1", "1"));
  EXPECT_FALSE(users.AddOperLogMemberAdd("ST", "D1", "", "1"));
  EXPECT_TRUE(users.AddOperLogMemberAdd("ST", "NOPE", "U1", "1")) << "the department is not checked";
  EXPECT_FALSE(users.AddOperLogUserRemove("ST", "U9", "1"));
  // Removing a user files an entry of type 5 in each of his departments, so the loop below finds
  // it last in all three logs.
  EXPECT_TRUE(users.AddOperLogUserRemove("ST", "U1", "3000"));
  for (const char* org : {"D1", "D2", "D3"}) {
    EmpOperLogList logs;
    ASSERT_TRUE(t.tenant->GetEmpOperLogMgr()->GetOrgMemberLogs(org, logs)) << org;
    EXPECT_EQ(5, logs.back()->GetOperType());
    EXPECT_EQ("U1", logs.back()->GetEmpSubId());
    EXPECT_EQ(3000, logs.back()->GetOperDate());
  }
  // Filing entries does not move the last operation date. It is set separately, with the tenant id
  // matched in any case, and an unknown tenant keeps reading 0.
  EXPECT_EQ(0, users.GetLastOperDate("ST"));
  users.SetLastOperDate("st", 77);
  EXPECT_EQ(77, users.GetLastOperDate("ST"));
  users.SetLastOperDate("NOPE", 5);
  EXPECT_EQ(0, users.GetLastOperDate("NOPE"));
}

}  // namespace
