// Links between departments, users and roles, member order and the access
// of roles, changed in the tenant database and brought into the live cache.
#include <thread>

#include "core/Gate.h"
#include "core/IoPools.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class MembershipMaintenanceTest : public LoadedTenant {
 protected:
  void treeRow(const std::string& dept, const std::string& userId, int order, const std::string& position = "") {
    exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, POSITION_ID, USER_ORDER_ID) VALUES (" +
         SqlQuoted(dept) + "," + SqlQuoted(userId) + ",'tree name'," + SqlQuoted(position) + "," +
         std::to_string(order) + ")");
  }
};

TEST_F(MembershipMaintenanceTest, AddingRelationsByParentAndMemberType) {
  treeRow("D04", "U01", 5, "P2");
  const struct {
    const char* parentType;
    const char* parentId;
    const char* memberType;
    const char* memberId;
    bool result;
  } cases[] = {
      {"2", "d04", "1", "u01", true},    // a user into a department, with its row
      {"2", "D04", "1", "U03", false},   // a user without a row of that department
      {"2", "D04", "2", "D08", true},    // a sub-department
      {"2", "D04", "3", "U06", true},    // another member type changes nothing
      {"3", "R3", "1", "U01", true},     // a user into a role
      {"3", "r3", "2", "D05", true},     // a department into a role
      {"3", "R3", "0", "U02", true},
      {"5", "D04", "1", "U01", false},   // neither department nor role
      {"x", "D04", "1", "U01", false},
      {"2", "D99", "1", "U01", false},   // parent not cached
      {"3", "R9", "1", "U01", false},
      {"2", "D04", "1", "U99", false},   // member not cached
      {"3", "R3", "2", "D99", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, users.AddCacheRelation("T1", c.parentId, c.parentType, c.memberId, c.memberType))
        << c.parentType << " " << c.parentId << " " << c.memberType << " " << c.memberId;
  EXPECT_FALSE(users.AddCacheRelation("NOPE", "D04", "2", "U01", "1"));

  // A user in a department: both sides, the member from its row.
  EXPECT_EQ(1u, orgIdsOf("U01").count("D04"));
  const auto member = org("D04")->GetOrgMemberItem("U01");
  ASSERT_TRUE(member);
  EXPECT_EQ(5, member->GetOrderID());
  EXPECT_EQ("P2", member->GetPositionID());
  EXPECT_EQ(user("U01")->CachedUserXml(), member->UserXml());
  EXPECT_GT(member->GetModifyDate(), 0);
  EXPECT_NE(std::string::npos, org("D04")->CachedMemberXml().find("<u s1=\"U01\""));
  // Without a row the user holds the department and the department not him.
  EXPECT_EQ(1u, orgIdsOf("U03").count("D04"));
  EXPECT_FALSE(hasMember("D04", "U03"));
  // A sub-department: its new parent, and its former one still lists it.
  EXPECT_EQ("D04", org("D08")->GetParentID());
  EXPECT_EQ(1u, org("D04")->SubOrgIds().count("D08"));
  EXPECT_EQ(1u, org("D07")->SubOrgIds().count("D08"));
  EXPECT_FALSE(hasMember("D04", "U06"));
  EXPECT_EQ(0u, orgIdsOf("U06").count("D04"));
  // Roles: both sides.
  EXPECT_EQ(1u, roleUsers("R3").count("U01"));
  EXPECT_EQ(1u, roleIdsOf("U01").count("R3"));
  EXPECT_EQ(1u, roleOrgs("R3").count("D05"));
  EXPECT_EQ(1u, org("D05")->RoleIds().count("R3"));

  // A second add replaces the member from its row.
  exec("UPDATE hs_user_tree SET USER_ORDER_ID = 8 WHERE DEPT_ID = 'D04' AND USER_ID = 'U01'");
  ASSERT_TRUE(users.AddCacheRelation("T1", "D04", "2", "U01", "1"));
  EXPECT_EQ(8, org("D04")->GetOrgMemberItem("U01")->GetOrderID());
  EXPECT_NE(member, org("D04")->GetOrgMemberItem("U01"));
}

TEST_F(MembershipMaintenanceTest, RemovingRelationsByParentAndMemberType) {
  const struct {
    const char* parentType;
    const char* parentId;
    const char* memberType;
    const char* memberId;
    bool result;
  } cases[] = {
      {"2", "D02", "1", "u01", true},   // a user out of a department
      {"2", "D02", "1", "U99", false},  // not a cached user
      {"2", "D99", "1", "U02", false},  // not a cached department
      {"2", "D02", "3", "U02", true},   // other member types: nothing
      {"3", "R2", "1", "U01", true},    // a user out of a role
      {"3", "R2", "2", "d03", true},    // a department out of a role
      {"3", "R2", "7", "U01", true},
      {"3", "R9", "1", "U01", false},
      {"4", "D02", "1", "U02", true},   // neither: nothing
      {"2", "D01", "2", "D03", true},   // a sub-department leaves with its sub-tree
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.result, users.RemoveCacheRelation("T1", c.parentId, c.parentType, c.memberId, c.memberType))
        << c.parentType << " " << c.parentId << " " << c.memberType << " " << c.memberId;
  EXPECT_FALSE(users.RemoveCacheRelation("NOPE", "D02", "2", "U01", "1"));
  EXPECT_EQ(0u, orgIdsOf("U01").count("D02"));
  EXPECT_FALSE(hasMember("D02", "U01"));
  EXPECT_EQ(std::string::npos, org("D02")->CachedMemberXml().find("\"U01\""));
  EXPECT_TRUE(hasMember("D02", "U02"));
  EXPECT_EQ(0u, roleUsers("R2").count("U01"));
  EXPECT_EQ(0u, roleIdsOf("U01").count("R2"));
  EXPECT_EQ(0u, roleOrgs("R2").count("D03"));
  for (const char* id : {"D03", "D06", "D07", "D08"}) EXPECT_FALSE(org(id)) << id;

  // Taking a sub-department out of its parent's list only.
  ASSERT_TRUE(users.RemoveOrgMemberItem(tenant(), "D01", "D02", "2"));
  EXPECT_EQ(0u, org("D01")->SubOrgIds().count("D02"));
  EXPECT_EQ("D01", org("D02")->GetParentID());
  EXPECT_FALSE(users.RemoveOrgMemberItem(tenant(), "D01", "D99", "2"));
  EXPECT_FALSE(users.RemoveOrgMemberItem(nullptr, "D01", "D02", "2"));
}

TEST_F(MembershipMaintenanceTest, StaleChildListsThatFormACycleStillRemove) {
  // D04 and D05 end up in each other's child lists.
  ASSERT_TRUE(users.AddCacheRelation("T1", "D04", "2", "D05", "2"));
  ASSERT_TRUE(users.AddCacheRelation("T1", "D05", "2", "D04", "2"));
  ASSERT_TRUE(users.RemoveCacheOrgInfo("T1", "D04"));
  EXPECT_FALSE(org("D04"));
  EXPECT_FALSE(org("D05"));
  EXPECT_TRUE(org("D02"));
}

TEST_F(MembershipMaintenanceTest, ReloadingTheMembersOfOneParent) {
  // D02 loses U03 and gains U05 in the database.
  exec("DELETE FROM hs_user_tree WHERE DEPT_ID = 'D02' AND USER_ID = 'U03'");
  treeRow("D02", "U05", 23);
  ASSERT_TRUE(users.UpdateCacheEmpRelation("T1", "d02", "2"));
  IdSet members;
  org("D02")->GetAllMemberIds(members);
  EXPECT_EQ((IdSet{"U01", "U02", "U05"}), members);
  EXPECT_EQ(0u, orgIdsOf("U03").count("D02"));
  EXPECT_EQ(1u, orgIdsOf("U05").count("D02"));
  const auto eve = org("D02")->GetOrgMemberItem("U05");
  EXPECT_EQ(4, eve->GetUserStatus());
  EXPECT_EQ("", eve->UserXml()) << "the element waits for the user's next refresh";
  EXPECT_EQ(23, eve->GetOrderID());
  EXPECT_TRUE(users.UpdateCacheEmpRelation("T1", "D05", "2")) << "no members: only the reload";

  // R3 loses U02 and gains U05 and D04; R2 is left alone.
  exec("DELETE FROM hs_role_member WHERE MEMBER_ID = 'm3';"
       "INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE) VALUES ('m8','R3','U05',1),"
       "('m9','R3','D04',2),('m10','R2','U05',1)");
  const IdSet r2 = roleUsers("R2");
  ASSERT_TRUE(users.UpdateCacheEmpRelation("T1", "R3", "3"));
  EXPECT_EQ(IdSet{"U05"}, roleUsers("R3"));
  EXPECT_EQ(0u, roleIdsOf("U02").count("R3"));
  EXPECT_EQ(1u, roleIdsOf("U05").count("R3"));
  EXPECT_EQ(1u, org("D04")->RoleIds().count("R3"));
  EXPECT_EQ(IdSet{"D04"}, roleOrgs("R3"));
  EXPECT_EQ(r2, roleUsers("R2"));
  EXPECT_EQ(0u, roleIdsOf("U05").count("R2"));

  const struct {
    const char* ssid;
    const char* id;
    const char* type;
    const char* logged;
  } failing[] = {
      {"T1", "D01", "5", "UpdateCacheEmpRelation error, nOpEmpType 5 is illegal!"},
      {"NOPE", "D02", "2", "UpdateCacheEmpRelation, GetUserListItem error, strSSID=NOPE, strOpEmpID=D02!"},
      {"T1", "D99", "2", "UpdateCacheEmpRelation, GetOrgItem error, strSSID=T1, strOpEmpID=D99!"},
      // D03 lists a member who is no cached user; R2 lists the unknown U99.
      {"T1", "D03", "2", "UpdateCacheEmpRelation, RemoveOrgMemberItem error, strSSID=T1, strOpEmpID=D03!"},
      {"T1", "R2", "3", "UpdateCacheEmpRelation, RemoveRoleMemberItem error, strSSID=T1, strOpEmpID=R2!"},
      {"T1", "R9", "3", nullptr},
  };
  for (const auto& f : failing) {
    EXPECT_FALSE(users.UpdateCacheEmpRelation(f.ssid, f.id, f.type)) << f.id;
    if (f.logged) {
      EXPECT_TRUE(log.contains(f.logged)) << f.logged;
    }
  }
}

TEST_F(MembershipMaintenanceTest, AMemberIsReReadAfterItsOrderChanged) {
  exec("UPDATE hs_user_tree SET USER_ORDER_ID = 99, POSITION_ID = 'P9' WHERE DEPT_ID = 'D02' AND USER_ID = 'U01'");
  ASSERT_TRUE(users.UpdateCacheOrgUserOrder("T1", "d02", "u01"));
  const auto member = org("D02")->GetOrgMemberItem("U01");
  EXPECT_EQ(99, member->GetOrderID());
  EXPECT_EQ("P9", member->GetPositionID());
  EXPECT_EQ(0, member->GetUserStatus());
  EXPECT_EQ("", member->UserXml());
  EXPECT_EQ(0, member->GetModifyDate());
  EXPECT_NE(std::string::npos, org("D02")->CachedMemberXml().find("s3=\"99\" s4=\"P9\""));
  // The user's next refresh gives the member its element again.
  ASSERT_TRUE(users.UpdateCacheUserInfo("T1", "U01"));
  EXPECT_EQ(user("U01")->CachedUserXml(), org("D02")->GetOrgMemberItem("U01")->UserXml());
  EXPECT_EQ(99, org("D02")->GetOrgMemberItem("U01")->GetOrderID());

  EXPECT_FALSE(users.UpdateCacheOrgUserOrder("T1", "D02", ""));
  EXPECT_FALSE(users.UpdateCacheOrgUserOrder("T1", "D99", "U01"));
  EXPECT_FALSE(users.UpdateCacheOrgUserOrder("T1", "D04", "U01")) << "no row";
}

TEST_F(MembershipMaintenanceTest, TheAccessOfARoleIsReloaded) {
  exec("INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE) VALUES "
       "('p1','R2',3,'send','client','1'),('p2','R2',3,'A1','addin','')");
  ASSERT_TRUE(users.UpdateCacheRoleBaseAce("T1", "R2"));
  auto power = std::make_shared<EmpAllPower>();
  ASSERT_TRUE(users.GetEmpPower("T1", "3", "R2", power));
  ASSERT_TRUE(power->GetFunType("client"));
  EXPECT_NE(std::string::npos, power->GetClientPowerXml().find("send"));
  EXPECT_FALSE(users.UpdateCacheRoleBaseAce("T1", "R3")) << "a role without rows builds nothing";
  EXPECT_FALSE(users.UpdateCacheRoleBaseAce("T1", ""));
  EXPECT_TRUE(log.contains("UpdateCacheRoleBaseAce: SSID or RoleID empty, SSID=T1, RoleID="));

  // R2 sees D02, d03 and the unknown DXX; a new row adds D05.
  exec("INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID, EMP_TYPE, ACE_POWER) VALUES ('a8','R2','d05','2',1);"
       "INSERT INTO hs_role (ROLE_ID, ROLE_NAME) VALUES ('R4','fresh')");
  ASSERT_TRUE(users.UpdateCacheRoleDeptAce("T1", "r2"));
  EXPECT_EQ((IdSet{"D02", "D03", "D05", "DXX"}), role("R2")->VisibleOrgIds());
  EXPECT_EQ(1u, roleUsers("R2").count("U01")) << "members stay";
  ASSERT_TRUE(users.UpdateCacheRoleDeptAce("T1", "R4")) << "a role not cached is read and added";
  EXPECT_EQ(IdSet{}, role("R4")->VisibleOrgIds());
  EXPECT_FALSE(users.UpdateCacheRoleDeptAce("T1", "R9"));
  EXPECT_FALSE(users.UpdateCacheRoleDeptAce("T1", ""));
  EXPECT_TRUE(log.contains("UpdateCacheRoleDeptAce: SSID or RoleID empty, SSID=T1, RoleID="));
  IdSet visible{"stale"};
  EXPECT_TRUE(users.GetRoleAceDB("T1", "R3", visible));
  EXPECT_EQ(IdSet{"D04"}, visible);
}

// Several threads adding one user to many departments and roles at once:
// without the tenant's maintenance lock their copies of the user would
// store over each other.
TEST_F(MembershipMaintenanceTest, ConcurrentAddsLoseNoLink) {
  const std::vector<std::string> depts = {"D01", "D02", "D03", "D04", "D05", "D06", "D07", "D08", "D10", "D13"};
  for (std::size_t i = 0; i < depts.size(); ++i) treeRow(depts[i], "U06", static_cast<int>(i));
  const std::vector<std::string> roles = {"R1", "R2", "R3"};
  wextest::Gate gate;
  std::vector<std::thread> threads;
  for (const auto& dept : depts)
    threads.emplace_back([&, dept] {
      gate.wait();
      users.AddCacheRelation("T1", dept, "2", "U06", "1");
    });
  for (const auto& r : roles)
    threads.emplace_back([&, r] {
      gate.wait();
      users.AddCacheRelation("T1", r, "3", "U06", "1");
    });
  gate.open();
  for (auto& t : threads) t.join();
  for (const auto& dept : depts) {
    EXPECT_EQ(1u, orgIdsOf("U06").count(dept)) << dept;
    EXPECT_TRUE(hasMember(dept, "U06")) << dept;
  }
  for (const auto& r : roles) {
    EXPECT_EQ(1u, roleIdsOf("U06").count(r)) << r;
    EXPECT_EQ(1u, roleUsers(r).count("U06")) << r;
  }
}

}  // namespace
