// The directory's lookups and single-row reads on the seeded tenant.
#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "support/DirectoryRig.h"

using namespace directorytest;

namespace {

// Registered during static initialisation, before the tests start; GoogleTest takes ownership of
// the environment.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// Runs the lookups against a tenant that is fully built and published. The log capture is declared
// first, so it is in place before the rig is constructed and is destroyed after it.
class DirectoryLookupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(users.InitCacheMemData("T1"));
  }
  // Inserts a row that grants a power to a role, EMP_TYPE 3. The cache does not notice it until
  // InitCacheMemData runs again.
  void grant(const std::string& gid, const std::string& role, const std::string& fun, const std::string& value) {
    execPlain(db, "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE, POWER_VALUE_TYPE) "
                  "VALUES (" + SqlQuoted(gid) + "," + SqlQuoted(role) + ",3," + SqlQuoted(fun) + ",'client'," +
                      SqlQuoted(value) + ",0)");
  }

  LogCapture log;
  DirectoryRig d;
  const wextest::TestDatabase& db = d.addTenant("T1");
  UserMgr& users = d.users();
};

TEST_F(DirectoryLookupsTest, ForwardersAnswerEmptyForUnknownTenants) {
  EXPECT_FALSE(users.GetUserItem("NOPE", "U01"));
  EXPECT_FALSE(users.GetUserItem("T1", "U99"));
  const auto ann = users.GetUserItem("t1", "u01");
  ASSERT_TRUE(ann);
  // Changing the returned user does not touch the directory, so a caller has to store it for a
  // change to take effect.
  EXPECT_NE(ann, users.GetUserListItem("T1")->GetUserItem("U01", false)) << "a private copy";
  EXPECT_EQ("U01", users.GetUserItemByLogin("T1", "ANN")->GetUserID());
  EXPECT_TRUE(users.HasUserItem("T1", "U03"));
  EXPECT_FALSE(users.HasUserItem("NOPE", "U03"));
  UserItemMap found;
  EXPECT_FALSE(users.GetMulUserItems("NOPE", "U01", found));
  EXPECT_TRUE(users.GetMulUserItems("T1", "U01;U02", found));
  EXPECT_EQ(2u, found.size());
  // The marker text shows that an unknown tenant leaves the output alone. An unknown user of a
  // known tenant is different: the call succeeds with an empty text.
  std::string text = "unchanged";
  EXPECT_FALSE(users.GetUserRoleIds("NOPE", "U01", text));
  EXPECT_EQ("unchanged", text);
  text.clear();
  EXPECT_TRUE(users.GetUserRoleIds("T1", "U99", text));
  EXPECT_EQ("", text);
  EXPECT_TRUE(users.GetUserRoleIds("T1", "U01", text));
  // R1 is the everyone role, added to U01's own role R2 and joined with a semicolon.
  EXPECT_EQ("R1;R2", text);
  text.clear();
  EXPECT_TRUE(users.GetUserDeptRootIds("T1", "U01", text));
  // U01 is in D02 and D13. D02 leads up to D01, while D13 and D12 are each other's parent, so the
  // root given for that loop is D12.
  EXPECT_EQ("D01;D12", text);
  text = "unchanged";
  users.GetAllUserIdNames("NOPE", text);
  EXPECT_EQ("unchanged", text);
  std::string xml, syncId;
  EXPECT_FALSE(users.GetAllOrgXml("NOPE", "U01", xml, syncId));
  EXPECT_FALSE(users.GetOrgFullXml("NOPE", "U01", "D01", xml));
  std::map<std::string, std::string> xmls;
  IdSet ids;
  EXPECT_FALSE(users.GetOrgUserInfoXml("NOPE", "U01", "0", xmls, ids, true));
  EXPECT_TRUE(users.GetOrgUserInfoXml("T1", "U01", "0", xmls, ids, true));
  EXPECT_TRUE(ids.count("U01"));
}

TEST_F(DirectoryLookupsTest, UserPowerMergesTheRolesThatApply) {
  grant("g1", "R1", "send", "1");
  grant("g2", "r2", "SEND", "4");
  grant("g3", "R3", "send", "8");  // a role of status 0: not merged
  // The cache built in SetUp does not have the new rows, so the tenant is loaded again.
  ASSERT_TRUE(users.InitCacheMemData("T1"));
  auto power = std::make_shared<EmpAllPower>();
  ASSERT_TRUE(users.GetUserPower("T1", "U01", power));
  EXPECT_EQ("U01", power->EMP_ID);
  ASSERT_TRUE(power->GetFunType("client"));
  // The 1 from R1 and the 4 from R2 merge into 5. The role id r2 and the names send and SEND are
  // matched without regard to case, and the merged item is keyed in upper case.
  EXPECT_EQ("5", power->GetFunType("client")->items.at("SEND")->POWER_VALUE);

  auto none = std::make_shared<EmpAllPower>();
  execPlain(db, "DELETE FROM hs_power");
  ASSERT_TRUE(users.InitCacheMemData("T1"));
  ASSERT_TRUE(users.GetUserPower("T1", "U01", none));
  // Without any grants the call still succeeds and gives an empty list, so success does not mean
  // that the user has a power.
  EXPECT_EQ("<l></l>", none->GetClientPowerXml());
  EXPECT_FALSE(users.GetUserPower("NOPE", "U01", none));
  EXPECT_FALSE(users.GetUserPower("T1", "U01", nullptr));
  EXPECT_FALSE(users.GetEmpPower("T1", "3", "R9", none));
}

TEST_F(DirectoryLookupsTest, ClientVersions) {
  std::string version;
  EXPECT_TRUE(users.GetUserPackVersion("T1", "pc", version));
  EXPECT_EQ("1.2", version);
  EXPECT_TRUE(users.GetUserSkinVersion("t1", "pc", version));
  EXPECT_EQ("s3", version);
  EXPECT_FALSE(users.GetUserPackVersion("NOPE", "pc", version));
  EXPECT_FALSE(users.GetUserPackVersion("T1", "", version));
  EXPECT_TRUE(users.UpdateUserPackVersion("T1", "pc", "1", "2.0"));
  // Kind 7 is refused by UserPackMgr and changes nothing, so the version read below is still the
  // 2.0 set just before.
  EXPECT_FALSE(users.UpdateUserPackVersion("T1", "pc", "7", "2.0"));
  EXPECT_FALSE(users.UpdateUserPackVersion("NOPE", "pc", "1", "2.0"));
  users.GetUserPackVersion("T1", "pc", version);
  EXPECT_EQ("2.0", version);
  EXPECT_TRUE(users.GetUserPackMgr("T1"));
  EXPECT_FALSE(users.GetUserPackMgr("NOPE"));
}

TEST_F(DirectoryLookupsTest, SingleRowsLeaveTheCacheAlone) {
  auto user = std::make_shared<UserItem>();
  // U04 has status 3, which the directory load leaves out. The row is read into the caller's
  // object and the user stays unknown to the cache, as the lookup below shows.
  ASSERT_TRUE(users.GetUserInfoDB("T1", "U04", user)) << "whatever the status";
  EXPECT_EQ("Dan", user->GetUserName());
  EXPECT_EQ(3, user->GetStatus());
  EXPECT_FALSE(user->GetCachedUserXml().empty());
  EXPECT_FALSE(users.GetUserItem("T1", "U04"));
  auto listed = std::make_shared<UserItem>();
  // This variant applies the directory's status rule: U04 with status 3 is refused and logged as
  // an empty result, U03 with status 2 is accepted.
  EXPECT_FALSE(users.GetListedUserInfoDB("T1", "U04", listed));
  EXPECT_TRUE(log.contains("GetUserInfoDB: vecRes empty"));
  EXPECT_TRUE(users.GetListedUserInfoDB("T1", "U03", listed));
  EXPECT_FALSE(users.GetUserInfoDB("T1", "U01", nullptr));
  EXPECT_FALSE(users.GetUserInfoDB("NOPE", "U01", user));

  auto org = std::make_shared<OrgItem>();
  // D09 is inactive, which this read treats like a missing row.
  EXPECT_FALSE(users.GetOrgInfoDB("T1", "D09", org));
  EXPECT_TRUE(log.contains("GetOrgInfoDB: vecRes empty, ssid=T1,orgid=D09"));
  ASSERT_TRUE(users.GetOrgInfoDB("T1", "d08", org));
  EXPECT_EQ("Tools 'n' more", org->GetOrgName());
  EXPECT_EQ("D07", org->GetParentID());
  EXPECT_EQ("T1", org->GetSSID());

  auto role = std::make_shared<RoleItem>();
  EXPECT_FALSE(users.GetRoleInfoDB("T1", "R9", role));
  EXPECT_TRUE(log.contains("GetRoleInfoDB: vecRes empty"));
  ASSERT_TRUE(users.GetRoleInfoDB("T1", "R3", role));
  EXPECT_EQ("old", role->GetRoleName());
  EXPECT_EQ(0, role->GetRoleStatus());

  auto member = std::make_shared<OrgMemberItem>();
  ASSERT_TRUE(users.GetOrgMemberInfoDB("T1", "D02", "U01", member));
  EXPECT_EQ("Ann in tree", member->GetMemberName());
  EXPECT_EQ(20, member->GetOrderID());
  // The member row is read from the database, but its department must be in the cache, so an
  // inactive one fails before the user matters.
  EXPECT_FALSE(users.GetOrgMemberInfoDB("T1", "D09", "U01", member)) << "the department is not cached";
  EXPECT_FALSE(users.GetOrgMemberInfoDB("T1", "D02", "U99", member));
}

TEST_F(DirectoryLookupsTest, LoginsAreQuotedByTheRead) {
  // The doubled quote is SQL's way to write one quote, and the doubled backslash is C++'s, so the
  // stored logins are o'hara and back with one backslash at the end.
  execPlain(db, "INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS) VALUES "
                "('U20','o''hara','Oh',1),('U21','back\\','Bs',0),('U22','kept','Kept',2)");
  const auto oh = users.GetUserInfoDBByLogin("T1", "o'hara");
  ASSERT_TRUE(oh);
  EXPECT_EQ("U20", oh->GetUserID());
  EXPECT_EQ(1, oh->GetStatus());
  EXPECT_EQ("", oh->GetCachedUserXml()) << "no element is built";
  EXPECT_TRUE(users.GetUserInfoDBByLogin("T1", "back\\")) << "a trailing backslash is a plain byte";
  // The text is compared as one login. If its quotes ended the literal, the condition would be
  // true for the rows and a user would come back.
  EXPECT_FALSE(users.GetUserInfoDBByLogin("T1", "x' OR '1'='1"));
  // Statuses 0 and 1 are found by login, as U21 and U20 show, but 2 is not, although the directory
  // load does keep such users.
  EXPECT_FALSE(users.GetUserInfoDBByLogin("T1", "kept")) << "status 2";
  const auto ann = users.GetUserInfoDBByLogin("T1", "ann");
  ASSERT_TRUE(ann);
  EXPECT_EQ("D02", ann->GetDeptID());
  // The x shows that the output is overwritten. This read does not bring the security level, which
  // is L1 for the same user in the directory.
  std::string level = "x";
  ann->GetInfoByName("SECLEVEL", level);
  EXPECT_EQ("", level);
}

}  // namespace
