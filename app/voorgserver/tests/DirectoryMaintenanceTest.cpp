// Departments, users and roles changed in the tenant database as the
// administration does, then brought into the live cache: both sides of
// every link, the cached XML and the login index.
#include <future>

#include "core/IoPools.h"
#include "rig/TableHold.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

// Registering from a namespace-scope constant runs during static initialization, so the I/O pools
// are in place before main starts the first test. GoogleTest takes ownership of the environment,
// which is why nothing here deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class DirectoryMaintenanceTest : public LoadedTenant {};

TEST_F(DirectoryMaintenanceTest, DepartmentsAreAddedAndReRead) {
  // Both changes go to the database alone, so the cache still shows the old state until the calls
  // below. D20 is inserted without a DEPT_ORDER_ID, and its head XML is then expected to carry
  // 10000 as s4.
  exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME, DEPT_PARENT_ID, DEPT_STATUS) VALUES "
       "('D20','D01','New <one>','D01',1);"
       "UPDATE hs_dept SET DEPT_NAME = 'Sales & more', DEPT_ORDER_ID = 7 WHERE DEPT_ID = 'D02'");
  // Held across the update so that the old record can be compared with the new one, both by
  // identity and by content.
  const auto d02Before = org("D02");
  ASSERT_TRUE(users.AddCacheOrg("T1", "d20")) << "ids in any case";
  ASSERT_TRUE(org("D20"));
  EXPECT_EQ("<o s1=\"D01\" s2=\"D20\" s3=\"New &lt;one&gt;\" s4=\"10000\" >", org("D20")->CachedHeadXml());
  EXPECT_EQ(0u, org("D01")->SubOrgIds().count("D20")) << "hung in the tree only by a relation or a reload";

  ASSERT_TRUE(users.UpdateCacheOrg("T1", "D02"));
  const auto d02 = org("D02");
  EXPECT_NE(d02Before, d02) << "stored as a new record";
  EXPECT_EQ("Sales & more", d02->GetOrgName());
  EXPECT_EQ("Sales", d02Before->GetOrgName()) << "readers of the old record keep it";
  // The head XML is rebuilt from the re-read row: the ampersand is escaped and s4 is the new order
  // 7.
  EXPECT_EQ("<o s1=\"D01\" s2=\"D02\" s3=\"Sales &amp; more\" s4=\"7\" >", d02->CachedHeadXml());
  // Sub-departments and members do not come from the hs_dept row that was changed. A re-read has
  // to carry them over to the new record, or the department would lose its tree and its people.
  EXPECT_EQ(d02Before->SubOrgIds(), d02->SubOrgIds());
  EXPECT_EQ(d02Before->MemberCount(), d02->MemberCount());
  EXPECT_EQ(d02Before->CachedMemberXml(), d02->CachedMemberXml());

  const struct {
    const char* ssid;
    const char* id;
    const char* logged;
  } refused[] = {
      {"T1", "D09", "GetOrgInfoDB: vecRes empty, ssid=T1,orgid=D09"},
      {"T1", "", "UpdateCacheOrg: SSID or OrgID empty, SSID=T1, OrgID="},
      {"NOPE", "D02", "AddCacheOrg: userListItemPtr is NULL, strSSID=NOPE"},
  };
  // Each refusal is told apart by its log text. An empty id is refused by UpdateCacheOrg itself,
  // while the unknown tenant is reported under the name AddCacheOrg, so that message comes from a
  // step the update shares with adding.
  for (const auto& r : refused) {
    EXPECT_FALSE(users.UpdateCacheOrg(r.ssid, r.id)) << r.id;
    EXPECT_TRUE(log.contains(r.logged)) << r.logged;
  }
  EXPECT_FALSE(org("D09")) << "an inactive department is not cached";
  // None of the refused calls replaced the record stored by the successful update.
  EXPECT_EQ(d02, org("D02"));
}

TEST_F(DirectoryMaintenanceTest, ADepartmentLeavesWithItsSubTree) {
  // D03 holds d06 and D07, D07 holds D08; U06 is in D07, U07 in d06, and
  // role R2 lists D03.
  ASSERT_EQ(1u, roleOrgs("R2").count("D03"));
  // The removal follows the children downwards, from D03 to d06 and D07 and from D07 to D08, and
  // cuts the links of users and roles to each of them. The id is given in lower case on purpose.
  ASSERT_TRUE(users.RemoveCacheOrgInfo("T1", "d03"));
  for (const char* id : {"D03", "D06", "D07", "D08"}) EXPECT_FALSE(org(id)) << id;
  EXPECT_EQ(0u, org("D01")->SubOrgIds().count("D03"));
  // D07 was the one department of U06, so his set ends up empty, but the user himself is not
  // removed.
  EXPECT_EQ(IdSet{}, orgIdsOf("U06"));
  EXPECT_EQ(IdSet{}, orgIdsOf("u07"));
  EXPECT_EQ(0u, roleOrgs("R2").count("D03"));
  EXPECT_TRUE(org("D02")) << "a sibling stays";

  // A cycle of parents, and a department that is its own parent.
  ASSERT_TRUE(users.RemoveCacheOrgInfo("T1", "D12"));
  // D12 and D13 lie on the cycle, so going down from either leads back to the start. The removal
  // must still come to an end, and it takes both of them along with their user links.
  EXPECT_FALSE(org("D12"));
  EXPECT_FALSE(org("D13"));
  EXPECT_EQ(0u, orgIdsOf("U02").count("D12"));
  EXPECT_EQ(0u, orgIdsOf("U01").count("D13"));
  ASSERT_TRUE(users.RemoveCacheOrgInfo("T1", "D11"));
  EXPECT_FALSE(org("D11"));

  // A department that is not cached counts as removed, so repeating a removal succeeds. An unknown
  // tenant or an empty id is a failure.
  EXPECT_TRUE(users.RemoveCacheOrgInfo("T1", "D99")) << "not cached";
  EXPECT_FALSE(users.RemoveCacheOrgInfo("NOPE", "D02"));
  EXPECT_FALSE(users.RemoveCacheOrgInfo("T1", ""));
  EXPECT_TRUE(log.contains("RemoveCacheOrgInfo: SSID or OrgID empty, SSID=T1, OrgID="));
}

TEST_F(DirectoryMaintenanceTest, UsersAreAddedReReadAndRemoved) {
  // The login of U01 changes together with his name, so his re-read has to replace an index entry
  // as well as the record.
  exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS) VALUES ('U08','hank','Hank',1);"
       "UPDATE hs_user SET USER_NAME = 'Ann B', USER_LOGIN = 'annb' WHERE USER_ID = 'U01'");
  ASSERT_TRUE(users.AddCacheUser("T1", "u08"));
  EXPECT_EQ("U08", users.GetUserItemByLogin("T1", "HANK")->GetUserID());
  EXPECT_EQ(IdSet{}, orgIdsOf("U08"));

  // Puts base info for U01 into the container first. Without it the later check that the update
  // drops this entry would pass even if the update did nothing about it.
  auto info = std::make_shared<UserBaseInfo>();
  info->SetUserId("U01");
  tenant()->AddUserBaseInfo(info);
  // Departments and roles are noted before the re-read, since hs_user holds the changed fields but
  // the links must come through unchanged.
  const IdSet annOrgs = orgIdsOf("U01");
  const IdSet annRoles = roleIdsOf("U01");
  ASSERT_TRUE(users.UpdateCacheUserInfo("T1", "U01"));
  EXPECT_EQ("Ann B", user("U01")->GetUserName());
  EXPECT_FALSE(users.GetUserItemByLogin("T1", "ann")) << "the old login leaves the index";
  EXPECT_EQ("U01", users.GetUserItemByLogin("T1", "ANNB")->GetUserID());
  EXPECT_EQ(annOrgs, orgIdsOf("U01"));
  EXPECT_EQ(annRoles, roleIdsOf("U01"));
  EXPECT_FALSE(tenant()->GetUserBaseInfo("U01")) << "the cached fields are dropped";
  // A department keeps its own member item and a cached member XML, both holding the user's name.
  // The refresh must reach all of these, otherwise the department would go on showing the old
  // name.
  const auto member = org("D02")->GetOrgMemberItem("U01");
  EXPECT_EQ("Ann B", member->GetMemberName());
  EXPECT_EQ(user("U01")->CachedUserXml(), member->UserXml());
  EXPECT_NE(std::string::npos, org("D02")->CachedMemberXml().find("s2=\"Ann B\""));

  // A re-read whose row is gone keeps the cached user, and his login out
  // of the index.
  exec("DELETE FROM hs_user WHERE USER_ID = 'U02'");
  const auto bob = user("U02");
  EXPECT_FALSE(users.AddCacheUser("T1", "U02"));
  EXPECT_EQ(bob, user("U02"));
  EXPECT_FALSE(users.GetUserItemByLogin("T1", "bob"));
  EXPECT_TRUE(log.contains("GetUserInfoDB: vecRes empty"));

  // The three operations share one signature, so a table of member pointers puts them through the
  // same checks for an empty user id and an unknown tenant.
  const struct {
    bool (UserMgr::*op)(const std::string&, const std::string&);
    const char* logged;
  } empty[] = {
      {&UserMgr::AddCacheUser, "AddCacheUser: strSSID or strUserID empty,strSSID=T1,strUserID="},
      {&UserMgr::UpdateCacheUserInfo, "UpdateCacheUserInfo: strSSID or strUserID empty,strSSID=T1,strUserID="},
      {&UserMgr::RemoveCacheUserInfo, "RemoveCacheUserInfo: strSSID or strUserID empty,strSSID=T1,strUserID="},
  };
  for (const auto& e : empty) {
    // The parentheses around users.*e.op are required, because a call binds tighter than the
    // member pointer operator.
    EXPECT_FALSE((users.*e.op)("T1", ""));
    EXPECT_TRUE(log.contains(e.logged)) << e.logged;
    EXPECT_FALSE((users.*e.op)("NOPE", "U01"));
  }
  EXPECT_FALSE(users.AddCacheUser("T1", "U99"));
  EXPECT_FALSE(user("U99"));
}

TEST_F(DirectoryMaintenanceTest, ARemovedUserLeavesEveryLink) {
  // U01: brands B1 and BX, departments D02 and D13, role R2 by membership,
  // a contact view, the level "secret".
  ASSERT_TRUE(tenant()->GetCusViewItem("U01"));
  ASSERT_TRUE(users.RemoveCacheUserInfo("T1", "u01"));
  EXPECT_FALSE(user("U01"));
  EXPECT_FALSE(tenant()->GetCusViewItem("U01"));
  IdSet brandUsers;
  tenant()->GetBrandItem("B1", false)->GetUsers(brandUsers);
  EXPECT_EQ(0u, brandUsers.count("U01"));
  // The member item and the cached member XML are separate copies of the link, so both are checked
  // in each department.
  for (const char* id : {"D02", "D13"}) {
    EXPECT_FALSE(hasMember(id, "U01")) << id;
    EXPECT_EQ(std::string::npos, org(id)->CachedMemberXml().find("U01")) << id;
  }
  EXPECT_TRUE(hasMember("D02", "U02"));
  EXPECT_EQ(0u, roleUsers("R2").count("U01"));
  IdSet levelUsers;
  tenant()->GetSecItem("secret", false)->GetUsers(levelUsers);
  EXPECT_EQ(1u, levelUsers.count("U01")) << "security levels keep listing the user";
  EXPECT_TRUE(users.RemoveCacheUserInfo("T1", "U01")) << "not cached any more";

  // A missing container or an empty user id is answered with false before any brand is looked at.
  EXPECT_FALSE(users.RemoveUserFromBrands(nullptr, "U02", {"B2"}));
  EXPECT_FALSE(users.RemoveUserFromBrands(tenant(), "", {"B2"}));
}

// A handler's change is made on the user as the cache holds him when it is
// made, so a change stored meanwhile (here the device) is kept.
TEST_F(DirectoryMaintenanceTest, AUserChangedByAHandlerIsStoredAndRefreshed) {
  const auto before = users.GetUserItem("T1", "U02");
  ASSERT_TRUE(users.UpdateCacheUserDevice("T1", "U02", "phone-1"));
  ASSERT_TRUE(users.ChangeCacheUser("T1", "U02", [](UserItem& u) {
    u.SetUserName("Robert");
    u.GenUserXmlData();
  }));
  EXPECT_NE(before, user("U02"));
  EXPECT_EQ("Robert", user("U02")->GetUserName());
  EXPECT_EQ("phone-1", user("U02")->GetDevice()) << "the change stored meanwhile stays";
  // U02 belongs to three departments, and each must receive the new name. The order 21 checked
  // next belongs to the membership rather than to the user, so replacing the user's data must not
  // reset it.
  for (const char* id : {"D02", "D04", "D12"}) EXPECT_EQ("Robert", org(id)->GetOrgMemberItem("U02")->GetMemberName());
  EXPECT_EQ(21, org("D02")->GetOrgMemberItem("U02")->GetOrderID()) << "the member keeps its order";
  EXPECT_FALSE(users.ChangeCacheUser("NOPE", "U02", [](UserItem&) {}));
  EXPECT_FALSE(users.ChangeCacheUser("T1", "U99", [](UserItem&) {}));
}

TEST_F(DirectoryMaintenanceTest, RolesAreAddedReReadAndRemoved) {
  // R2 gets two grants of different kinds: p1 for the add-in A3 and p2 for the client function
  // send. The removal below treats the two differently.
  exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME) VALUES ('R4','new');"
       "UPDATE hs_role SET ROLE_NAME = 'bosses' WHERE ROLE_ID = 'R2';"
       "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE) VALUES "
       "('p1','R2',3,'A3','addin',''),('p2','R2',3,'send','client','1')");
  // The grants were inserted after the tenant was loaded, so they have to be read in here.
  // Otherwise R2 would hold no add-in, and the checks after its removal would prove nothing.
  ASSERT_TRUE(users.LoadPowerInfoData(tenant()));
  ASSERT_TRUE(users.AddCacheRole("T1", "r4"));
  EXPECT_EQ("new", role("R4")->GetRoleName());
  const IdSet members = roleUsers("R2");
  ASSERT_TRUE(users.UpdateCacheRoleInfo("T1", "R2"));
  EXPECT_EQ("bosses", role("R2")->GetRoleName());
  EXPECT_EQ(members, roleUsers("R2")) << "members stay";
  // GetRoleItem hands out an object other than the one in the cache.
  const auto copy = users.GetRoleItem("T1", "R2");
  EXPECT_NE(role("R2"), copy);
  EXPECT_FALSE(users.GetRoleItem("NOPE", "R2"));

  ASSERT_TRUE(users.RemoveCacheRoleInfo("T1", "r2"));
  EXPECT_FALSE(role("R2"));
  // The link is cut on the far side too: in the department's list of roles and in the user's.
  EXPECT_EQ(0u, org("D03")->RoleIds().count("R2"));
  EXPECT_EQ(0u, roleIdsOf("U01").count("R2"));
  const auto powers = tenant()->GetEmpPowerMgr();
  EmpIdSet ids;
  // Add-in grants are looked up in both directions, from role to add-ins and from add-in to roles,
  // and R2 must be gone from each.
  EXPECT_FALSE(powers->GetEmpAddins("R2", ids)) << "its add-in grants go";
  powers->GetAddinEmps("A3", ids);
  EXPECT_EQ(0u, ids.count("R2"));
  EXPECT_TRUE(users.GetEmpPower("T1", "3", "R2", std::make_shared<EmpAllPower>()))
      << "its function permissions stay";
  // Unlike users and departments, a role that is not cached makes the removal fail.
  EXPECT_FALSE(users.RemoveCacheRoleInfo("T1", "R2")) << "not cached";

  EXPECT_FALSE(users.AddCacheRole("T1", "R9"));
  EXPECT_FALSE(role("R9"));
  EXPECT_FALSE(users.AddCacheRole("T1", ""));
  EXPECT_TRUE(log.contains("AddCacheRole: SSID or RoleID empty, SSID=T1, RoleID="));
  EXPECT_FALSE(users.UpdateCacheRoleInfo("", "R1"));
  EXPECT_TRUE(log.contains("UpdateCacheRoleInfo: SSID or RoleID empty, SSID=, RoleID=R1"));
}

// A removal that waits for the maintenance lock while a rebuild runs is
// applied to the container the rebuild publishes.
TEST_F(DirectoryMaintenanceTest, ARemovalDuringARebuildIsAbsentFromTheNewContainer) {
  const auto old = tenant();
  // Holding hs_dept stops the rebuild in the middle of its reads, which gives the removal time to
  // start while the rebuild is still running.
  orgrig::TableHold hold(db, "hs_dept");
  // The async policy forces a separate thread. A deferred task would not start before get(), and
  // waitBlocked() would have nothing to wait for.
  auto build = std::async(std::launch::async, [&] { return users.InitCacheMemData("T1"); });
  ASSERT_TRUE(hold.waitBlocked());
  auto removal = std::async(std::launch::async, [&] { return users.RemoveCacheUserInfo("T1", "U02"); });
  // The table must be released before the futures are read, as the rebuild cannot finish while it
  // is blocked.
  hold.release();
  ASSERT_TRUE(build.get());
  ASSERT_TRUE(removal.get());
  EXPECT_NE(old, tenant());
  EXPECT_FALSE(user("U02"));
  EXPECT_FALSE(hasMember("D02", "U02"));
  EXPECT_TRUE(old->GetUserItem("U02", false)) << "the old container was never changed";
}

}  // namespace
