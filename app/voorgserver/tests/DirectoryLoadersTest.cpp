// The load steps of the directory proper on the seeded tenant's rows.
#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "support/DirectoryRig.h"

using namespace directorytest;

namespace {

// The constant exists so that the registration runs during static initialisation, before the tests
// start. GoogleTest owns the environment and deletes it, so it must not be deleted here.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// Runs single load steps against a tenant record that UserMgr does not hand out until a test
// publishes it. The rig is declared first because the database, the manager and the tenant are all
// initialised from it, so the member order must stay. The tenant's database is added at
// construction, before SetUp starts the rig.
class DirectoryLoadersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.start());
    tenant->SetSSID("T1");
  }

  // The steps up to the memberships, as the build runs them.
  void loadDirectory() {
    // The order matters: memberships are joined to users and departments that are already cached,
    // and the XML is generated from the finished result. A failed assertion leaves this helper but
    // not the test that called it.
    ASSERT_TRUE(users.LoadSysConfigData(tenant));
    ASSERT_TRUE(users.LoadUserInfoData(tenant));
    ASSERT_TRUE(users.LoadOrgInfoData(tenant));
    ASSERT_TRUE(users.LoadOrgMemberUserData(tenant));
    ASSERT_TRUE(tenant->GenOrgItemXmlData());
  }
  // The department must be cached, as the result is dereferenced without a check.
  IdSet subs(const std::string& id) { return tenant->GetOrgItem(id, false)->SubOrgIds(); }

  DirectoryRig d;
  const wextest::TestDatabase& db = d.addTenant("T1");
  UserMgr& users = d.users();
  UserListItemPtr tenant = std::make_shared<UserListItem>(&d.rig.db, &d.rig.sys);
};

TEST_F(DirectoryLoadersTest, UsersOfEveryStatusButThree) {
  ASSERT_TRUE(users.LoadUserInfoData(tenant));
  // U03 has status 2 and is loaded all the same; leaving it out of listings happens later, when
  // members are listed.
  for (const char* id : {"U01", "U02", "U03", "U05", "U06", "U07"}) EXPECT_TRUE(tenant->HasUserItem(id)) << id;
  EXPECT_FALSE(tenant->HasUserItem("U04"));
  const auto ann = tenant->GetUserItem("u01", false);
  EXPECT_EQ("secret-hash", ann->GetPwd());
  EXPECT_EQ(1, ann->GetPwdType());
  EXPECT_EQ(1000, ann->GetModifyDate());
  EXPECT_EQ("D02", ann->GetDeptID());
  std::string v;
  ann->GetInfoByName("CHANGE_PWD", v);
  EXPECT_EQ("1", v);
  ann->GetInfoByName("SECLEVEL", v);
  EXPECT_EQ("L1", v);
  ann->GetInfoByName("LASTOFFDATE", v);
  EXPECT_EQ("99", v);
  // The element repeats values read above: s19 is the department id D02 and s20 the security level
  // L1. s6 is a child element, not an attribute.
  EXPECT_EQ("<u s1=\"U01\" s2=\"Ann\" s3=\"ann\" s4=\"1\" s8=\"123\" s15=\"2\" s16=\"1990-01-02\" s19=\"D02\" "
            "s20=\"L1\"><s6>hi</s6></u>",
            ann->GetCachedUserXml());
  EXPECT_EQ("U01", tenant->GetUserIdByLogin("ANN"));
  EXPECT_EQ("", tenant->GetUserIdByLogin("")) << "U06 has no login, which is not indexed";
  // The id comes back as u07 although HasUserItem finds the same user as U07, so ids taken from
  // this index must be compared without regard to case.
  EXPECT_EQ("u07", tenant->GetUserIdByLogin("gus"));
}

TEST_F(DirectoryLoadersTest, DepartmentsAndTheirTree) {
  ASSERT_TRUE(users.LoadOrgInfoData(tenant));
  EXPECT_FALSE(tenant->GetOrgItem("D09", false)) << "inactive";
  // D01 to D13 are thirteen departments, and without the inactive D09 twelve remain. The orphan
  // D10 is among them.
  EXPECT_EQ(12u, tenant->GetOrgCount());
  EXPECT_EQ((IdSet{"D02", "D03"}), subs("D01"));
  EXPECT_EQ((IdSet{"D04", "D05"}), subs("D02")) << "a parent id in another case still finds its parent";
  EXPECT_EQ((IdSet{"D06", "D07"}), subs("D03"));
  // D11 is its own parent, and D12 and D13 are each other's. Such loops are loaded as they stand,
  // so code that walks down the sub ids has to remember where it has been or it will not end.
  EXPECT_EQ((IdSet{"D11"}), subs("D11"));
  EXPECT_EQ((IdSet{"D13"}), subs("D12"));
  EXPECT_EQ((IdSet{"D12"}), subs("D13"));
  for (const char* id : {"D01", "D02", "D03", "D04", "D05", "D06", "D07", "D08", "D11", "D12", "D13"})
    EXPECT_FALSE(subs(id).count("D10")) << "the orphan is nobody's child";
  const auto d08 = tenant->GetOrgItem("D08", false);
  EXPECT_EQ("Tools 'n' more", d08->GetOrgName());
  // D08 lies under D07, D07 under D03 and D03 under D01, so the root is three levels up and not
  // the direct parent.
  EXPECT_EQ("D01", d08->GetRootID());
  EXPECT_EQ("T1", d08->GetSSID());
  EXPECT_EQ(1, d08->GetOrderID());
}

TEST_F(DirectoryLoadersTest, Memberships) {
  loadDirectory();
  const auto d02 = tenant->GetOrgItem("D02", false);
  const auto ann = d02->GetOrgMemberItem("U01");
  ASSERT_TRUE(ann);
  // The membership carries a display name of its own, which differs from the user's name Ann.
  EXPECT_EQ("Ann in tree", ann->GetMemberName());
  EXPECT_EQ(20, ann->GetOrderID());
  EXPECT_EQ("P1", ann->GetPositionID());
  EXPECT_EQ(1000, ann->GetModifyDate());
  EXPECT_EQ(tenant->GetUserItem("U01", false)->GetCachedUserXml(), ann->GetUserXml());
  // U03 is a member with status 2, yet it is missing from the listed ids below.
  EXPECT_EQ(2, d02->GetOrgMemberItem("U03")->GetUserStatus());
  IdSet listed;
  d02->GetUserMemberIds(listed);
  EXPECT_EQ((IdSet{"U01", "U02"}), listed);
  // The stored XML must equal a fresh build, which would fail if it had been generated before the
  // members were loaded.
  EXPECT_EQ(d02->GenUserMemberXml(), d02->CachedMemberXml());

  const auto ghost = tenant->GetOrgItem("D03", false)->GetOrgMemberItem("UX");
  ASSERT_TRUE(ghost) << "a member whose user is not cached is still a member";
  EXPECT_EQ("", ghost->GetUserXml());
  EXPECT_EQ(0, ghost->GetModifyDate());
  // The membership step also fills the reverse direction, from a user to its departments, and both
  // sides have to be kept in step.
  EXPECT_EQ((UserItem::IdSet{"D02", "D04", "D12"}), tenant->GetUserItem("U02", false)->OrgIds());
  EXPECT_EQ((UserItem::IdSet{"D02", "D13"}), tenant->GetUserItem("U01", false)->OrgIds())
      << "the row of the inactive department is skipped";
  EXPECT_EQ((UserItem::IdSet{"D06"}), tenant->GetUserItem("U07", false)->OrgIds());
}

TEST_F(DirectoryLoadersTest, RolesMembershipsAndVisibility) {
  loadDirectory();
  // Roles come first, because the members and the visibility rows are attached to role records
  // that must already exist.
  ASSERT_TRUE(users.LoadRoleInfoData(tenant));
  ASSERT_TRUE(users.LoadRoleMemberInfoData(tenant));
  ASSERT_TRUE(users.LoadAceInfoData(tenant));
  EXPECT_EQ("R1", tenant->GetEveryoneRoleId());
  // The everyone role R1 is not entered on the user, although it applies to U01; lookups of a
  // user's roles have to add it.
  EXPECT_EQ((UserItem::IdSet{"R2"}), tenant->GetUserItem("U01", false)->RoleIds()) << "EMP_TYPE 3 changes nothing";
  EXPECT_EQ((UserItem::IdSet{"R3"}), tenant->GetUserItem("U02", false)->RoleIds());
  EXPECT_EQ((IdSet{"R2"}), tenant->GetOrgItem("D03", false)->RoleIds());
  RoleItem::IdSet ids;
  tenant->GetRoleItem("R2", false)->GetMemberUserIds(ids);
  EXPECT_EQ((RoleItem::IdSet{"U01", "U99"}), ids) << "a member id is entered even when no such user is cached";
  // The set still holds U01 and U99 from the call before, so the exact match shows that the getter
  // replaces its contents.
  tenant->GetRoleItem("R2", false)->GetMemberOrgIds(ids);
  EXPECT_EQ((RoleItem::IdSet{"D03"}), ids);
  EXPECT_EQ((RoleItem::IdSet{"D01"}), tenant->GetRoleItem("R1", false)->VisibleOrgIds());
  EXPECT_EQ((RoleItem::IdSet{"D02", "D03"}), tenant->GetRoleItem("R2", false)->VisibleOrgIds())
      << "EMP_TYPE 1, ACE_POWER 0 and unknown departments are not read";
  // A role of status 0 is still loaded, so whoever uses it has to check the status.
  EXPECT_EQ(0, tenant->GetRoleItem("R3", false)->GetRoleStatus());
}

TEST_F(DirectoryLoadersTest, TheLastEveryoneRoleReadWins) {
  // Both names match whatever their case, and a second match is not an error: E2 simply overwrites
  // E1.
  execPlain(db, "DELETE FROM hs_role; INSERT INTO hs_role (ROLE_ID, ROLE_NAME) VALUES ('E1','everyone'),('E2','EVERYONE')");
  ASSERT_TRUE(users.LoadRoleInfoData(tenant));
  EXPECT_EQ("E2", tenant->GetEveryoneRoleId());
}

TEST_F(DirectoryLoadersTest, PersonalContacts) {
  loadDirectory();
  ASSERT_TRUE(users.LoadCusGroupInfoData(tenant));
  const auto ann = tenant->GetCusViewItem("u01");
  ASSERT_TRUE(ann);
  EXPECT_EQ("T1", ann->GetSSID());
  EXPECT_EQ("g1", ann->GetUser("U02")->GetGroupId());
  // A contact without a group is kept, with an empty group id.
  EXPECT_EQ("", ann->GetUser("U03")->GetGroupId());
  std::set<std::string> members;
  ASSERT_TRUE(ann->GetGroup("G1"));
  EXPECT_EQ("g1", ann->GetGroup("G1")->GetGroupId()) << "the id as hs_friend writes it";
  EXPECT_EQ("Friends", ann->GetGroup("G1")->GetGroupName());
  ann->GetGroup("G1")->GetMembers(members);
  EXPECT_EQ((std::set<std::string>{"U02"}), members);
  ASSERT_TRUE(ann->GetGroup("G2")) << "an owner row gives the user the group, empty";
  // The set still holds U02 here, so an empty result shows that GetMembers clears it first.
  ann->GetGroup("G2")->GetMembers(members);
  EXPECT_TRUE(members.empty());
  const auto bob = tenant->GetCusViewItem("U02");
  ASSERT_TRUE(bob);
  // The contact keeps the id of a group that does not exist, so a group id on a contact is no
  // proof that GetGroup will find one.
  EXPECT_EQ("GX", bob->GetUser("U01")->GetGroupId());
  EXPECT_FALSE(bob->HasGroup("GX")) << "a group hs_friend_group does not have is given to nobody";
  EXPECT_FALSE(tenant->GetCusViewItem("U03"));
}

TEST_F(DirectoryLoadersTest, ChangeLogAndItsBaseTime) {
  loadDirectory();
  ASSERT_TRUE(users.LoadEmpOperLogMgr(tenant));
  const auto logs = tenant->GetEmpOperLogMgr();
  // The base time 50 comes from the row of OPER_TYPE 0, which is deleted further down to test its
  // absence.
  EXPECT_EQ(50, logs->GetLastOperDate());
  EmpOperLogList list;
  ASSERT_TRUE(logs->GetOrgUpdateLogs("D02", list));
  EXPECT_EQ(100, list.at(0)->GetOperDate());
  ASSERT_TRUE(logs->GetOrgMemberLogs("d02", list));
  EXPECT_EQ("U01", list.at(0)->GetEmpSubId());
  EXPECT_FALSE(logs->GetOrgUpdateLogs("U01", list)) << "rows of users are read and filed nowhere";

  execPlain(db, "DELETE FROM hs_emp_operlog WHERE OPER_TYPE = 0");
  const auto fresh = std::make_shared<UserListItem>(&d.rig.db, &d.rig.sys);
  fresh->SetSSID("T1");
  // The 9 is set so that the 0 expected below must have been written by the load and cannot be a
  // leftover default.
  fresh->GetEmpOperLogMgr()->SetLastOperDate(9);
  ASSERT_TRUE(users.LoadEmpOperLogMgr(fresh));
  EXPECT_EQ(0, fresh->GetEmpOperLogMgr()->GetLastOperDate()) << "no reset mark: base time 0";
}

TEST_F(DirectoryLoadersTest, RefreshingAUserInItsDepartments) {
  loadDirectory();
  // Held across the update, to show that a reader with the old record sees no change in it.
  const auto before = tenant->GetOrgItem("D02", false)->GetOrgMemberItem("U01");
  auto ann = tenant->GetUserItem("U01", true);
  ann->SetUserName("Ann Neu");
  ann->SetPicture("pic.png");
  ann->AddOrgId("NOPE");  // not cached: skipped
  // The element is rebuilt before the update because the member record takes over the cached text;
  // otherwise the departments would go on showing the old name.
  ann->GenUserXmlData();
  ASSERT_TRUE(users.UpdateOrgMemberUser(tenant, ann));
  const auto d02 = tenant->GetOrgItem("D02", false);
  const auto after = d02->GetOrgMemberItem("U01");
  EXPECT_NE(before, after) << "a new member record";
  EXPECT_EQ("Ann in tree", before->GetMemberName()) << "the old record is not changed";
  // The member name is replaced by the user's name, so the separate name in the tree is lost,
  // while order and position are carried over from the old record.
  EXPECT_EQ("Ann Neu", after->GetMemberName());
  EXPECT_EQ(20, after->GetOrderID());
  EXPECT_EQ("P1", after->GetPositionID());
  EXPECT_EQ(ann->GetCachedUserXml(), after->GetUserXml());
  EXPECT_NE(std::string::npos, d02->CachedMemberXml().find("Ann Neu"));
  // The two nulls differ: without a tenant the call fails, without a user there is nothing to
  // refresh and it succeeds.
  EXPECT_FALSE(users.UpdateOrgMemberUser(nullptr, ann));
  EXPECT_TRUE(users.UpdateOrgMemberUser(tenant, nullptr));

  // Published, the stored department is replaced by a changed copy; readers
  // of the old record keep what they had.
  users.SetUserListItem("T1", tenant);
  const auto published = tenant->GetOrgItem("D02", false);
  // Taken as a copy, since a reference would follow the record and the comparison below would
  // prove nothing.
  const std::string oldXml = published->CachedMemberXml();
  ann->SetUserName("Ann Drei");
  ann->GenUserXmlData();
  ASSERT_TRUE(users.UpdateOrgMemberUser(tenant, ann));
  const auto replaced = tenant->GetOrgItem("D02", false);
  EXPECT_NE(published, replaced);
  EXPECT_EQ(oldXml, published->CachedMemberXml());
  EXPECT_EQ("Ann Neu", published->GetOrgMemberItem("U01")->GetMemberName());
  EXPECT_NE(std::string::npos, replaced->CachedMemberXml().find("Ann Drei"));
  users.RemoveUserListItem("T1");
}

TEST_F(DirectoryLoadersTest, AFailedQueryFailsItsStep) {
  // The tables are dropped before the directory is loaded, which still succeeds because none of
  // its steps reads them.
  execPlain(db, "DROP TABLE hs_role_ace; DROP TABLE hs_friend");
  loadDirectory();
  EXPECT_FALSE(users.LoadAceInfoData(tenant));
  EXPECT_FALSE(users.LoadCusGroupInfoData(tenant));
  EXPECT_FALSE(users.LoadUserInfoData(nullptr));
  const auto unknown = std::make_shared<UserListItem>(&d.rig.db, &d.rig.sys);
  unknown->SetSSID("NOPE");
  EXPECT_FALSE(users.LoadSysConfigData(unknown)) << "a tenant the system data does not know";
}

}  // namespace
