/*
 * Checks a cache of permissions against rows that the tests write to a tenant's hs_power table.
 * Client rows become records by grantee type and grantee; add-in rows fill two maps, add-in to
 * grantees and grantee to add-ins, which have to agree. Keys ignore case, while the ids inside the
 * sets keep their stored spelling. LoadPowerData fills everything, UpdateAddinAce brings later row
 * changes for one add-in into both maps, and LoadEmpPowerDB reads one grantee afresh into a record
 * of its own.
 */
#include "EmpPowerMgr.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "support/BackendRig.h"

using namespace TorvikServer::VOOrgServer;
using backendtest::BackendRig;
using backendtest::execPlain;
using TorvikServer::WexCommon::SqlQuoted;

namespace {

// The initialiser registers the environment before main runs, in time for RUN_ALL_TESTS.
// googletest takes ownership of it, so nothing here deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class EmpPowerMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rig.db.InitDBManager());
    ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
    // The database is registered as T1 and asked for as t1, so a successful load also shows that
    // the tenant id ignores case.
    powers.SetSsid("t1");
  }

  // The grantee type goes into the statement as it stands and must be a number. The text values
  // are quoted, so quotes and backslashes reach the table unchanged.
  void grant(const std::string& gid, const std::string& empId, const std::string& empType,
             const std::string& funName, const std::string& funType, const std::string& value = "1",
             int valueType = 0) {
    execPlain(tenant, "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE, POWER_VALUE, "
                      "POWER_VALUE_TYPE) VALUES (" +
                          SqlQuoted(gid) + "," + SqlQuoted(empId) + "," + empType + "," +
                          SqlQuoted(funName) + "," + SqlQuoted(funType) + "," + SqlQuoted(value) + "," +
                          std::to_string(valueType) + ")");
  }

  // The result of the lookup is dropped, so a missing entry and an empty one look alike here.
  // Tests that must tell them apart call GetAddinEmps themselves.
  EmpIdSet addinEmps(const std::string& addin) {
    EmpIdSet ids;
    powers.GetAddinEmps(addin, ids);
    return ids;
  }
  EmpIdSet empAddins(const std::string& emp) {
    EmpIdSet ids;
    powers.GetEmpAddins(emp, ids);
    return ids;
  }

  // Declaration order matters: tenant refers to what rig returns and powers is given a pointer
  // into rig, so rig must be built first and destroyed last.
  BackendRig rig;
  const wextest::TestDatabase& tenant = rig.addTenant("T1", "Tenant one");
  EmpPowerMgr powers{&rig.db};
};

}  // namespace

TEST_F(EmpPowerMgrTest, LoadFilesClientRowsByTypeAndAddinRowsInBothMaps) {
  grant("g01", "role-a", "3", "Send", "client", "1", 0);
  grant("g02", "role-a", "3", "view", "CLIENT", "x", 2);
  grant("g03", "role-a", "3", "SEND", "Client", "4", 1);  // same function, later row wins
  grant("g04", "Role-B", "3", "send", "client", "2", 0);
  grant("g05", "user-1", "1", "send", "client", "8", 0);  // another grantee type, kept apart
  grant("g06", "role-a", "3", "Addin-1", "addin");
  grant("g07", "Role-B", "3", "addin-1", "ADDIN");
  grant("g08", "role-a", "3", "Addin-2", "AddIn");
  grant("g09", "role-a", "3", "ignored", "menu");
  ASSERT_TRUE(powers.LoadPowerData());

  const auto roles = powers.GetEmpTypePowerMgr("3");
  ASSERT_TRUE(roles);
  const auto a = roles->GetEmpAllPower("ROLE-A");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->EMP_ID, "role-a");
  ASSERT_EQ(a->funTypes.size(), 1u) << "client in any case is one type; other types are skipped";
  const auto client = a->GetFunType("client");
  EXPECT_EQ(client->FUN_TYPE, "client");  // as first read
  // Three client rows of role-a give two items: "Send" and "SEND" share one upper-cased key, and
  // g03 replaces the id and the value type along with the value.
  ASSERT_EQ(client->items.size(), 2u);
  EXPECT_EQ(client->items.at("SEND")->GID, "g03");
  EXPECT_EQ(client->items.at("SEND")->POWER_VALUE_TYPE, 1);
  EXPECT_EQ(client->items.at("VIEW")->POWER_VALUE, "x");

  const auto users = powers.GetEmpTypePowerMgr("1");
  ASSERT_TRUE(users);
  EXPECT_TRUE(users->GetEmpAllPower("user-1"));
  EXPECT_FALSE(roles->GetEmpAllPower("user-1"));
  // A grantee type has a record only if a row brought it, so the result must be tested before use.
  EXPECT_FALSE(powers.GetEmpTypePowerMgr("2"));

  // The add-in maps: keys upper-cased, ids as stored.
  EXPECT_EQ(addinEmps("ADDIN-1"), (EmpIdSet{"Role-B", "role-a"}));
  EXPECT_EQ(addinEmps("addin-2"), (EmpIdSet{"role-a"}));
  // Each grantee lists the add-in as its own row spells it, "Addin-1" or "addin-1", although both
  // are one key in the other map.
  EXPECT_EQ(empAddins("ROLE-A"), (EmpIdSet{"Addin-1", "Addin-2"}));
  EXPECT_EQ(empAddins("role-b"), (EmpIdSet{"addin-1"}));
  EXPECT_TRUE(addinEmps("ignored").empty());

  // A user holding both roles: the roles merged in id order ("ROLE-A" < "ROLE-B").
  EmpAllPower user("u");
  for (const char* id : {"role-a", "Role-B"}) user.MergeFunTypes(roles->GetEmpAllPower(id)->funTypes);
  // role-a brings send with value 4 and type 1, Role-B send with 2 and 0; one send is left, with 4
  // and 1. The function type is written in upper case, while "view" keeps the spelling of its row.
  EXPECT_EQ(user.GetClientPowerXml(),
            "<l><f s1='CLIENT'><i s1='SEND' s2='4' s3='1'/><i s1='view' s2='x' s3='2'/></f></l>");
  // The cached record did not take part in the change.
  EXPECT_EQ(roles->GetEmpAllPower("role-a")->GetFunType("client")->items.at("SEND")->POWER_VALUE, "4");
}

TEST_F(EmpPowerMgrTest, LoadFailsWithoutATenantDatabaseOrTable) {
  EmpPowerMgr stranger(&rig.db);
  stranger.SetSsid("nobody");
  EXPECT_FALSE(stranger.LoadPowerData());
  // False means that the rows could not be read, not that there were none.
  EXPECT_TRUE(powers.LoadPowerData()) << "an empty table loads";
  tenant.exec("DROP TABLE hs_power");
  EXPECT_FALSE(powers.LoadPowerData());
}

TEST_F(EmpPowerMgrTest, OneGranteeIsReadFromTheDatabaseWithItsIdQuoted) {
  // In MySQL a backslash escapes the next character, so doubling quotes alone is not enough: the
  // last id, put in raw, would escape its own closing quote.
  const std::vector<std::string> ids = {"role-q", "o'brien", "back\\'slash", "trailing\\"};
  int n = 0;
  for (const std::string& id : ids) {
    // Each id takes four GIDs, c1 to c4 for the first and c13 to c16 for the last. The add-in row
    // and the row of type 1 must both stay out of the record read below.
    ++n;
    grant("c" + std::to_string(n), id, "3", "send", "client", std::to_string(n), 0);
    grant("c" + std::to_string(++n), id, "3", "view", "Client", "v", 3);
    grant("c" + std::to_string(++n), id, "3", "addin-x", "addin");
    grant("c" + std::to_string(++n), id, "1", "other", "client");
  }
  ASSERT_TRUE(powers.LoadPowerData());
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const auto record = powers.LoadEmpPowerDB("3", id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->EMP_ID, id);
    ASSERT_EQ(record->funTypes.size(), 1u);
    const auto client = record->GetFunType("CLIENT");
    ASSERT_EQ(client->items.size(), 2u) << "only this role's client rows";
    EXPECT_TRUE(client->items.count("SEND"));
    // A fresh record: the cached one is another object.
    EXPECT_NE(client, powers.GetEmpTypePowerMgr("3")->GetEmpAllPower(id)->GetFunType("client"));
  }
  EXPECT_FALSE(powers.LoadEmpPowerDB("3", "nobody"));
  // Pasted raw into the condition, this id would make it true for other rows and bring back a
  // record; quoted, it names no grantee.
  EXPECT_FALSE(powers.LoadEmpPowerDB("3", "x' OR '1'='1"));
  tenant.exec("DROP TABLE hs_power");
  // A failed query gives the same empty result as a grantee without rows, so a caller cannot tell
  // the two apart.
  EXPECT_FALSE(powers.LoadEmpPowerDB("3", "role-q"));
}

TEST_F(EmpPowerMgrTest, UpdateAddinAceRebuildsBothMapsFromTheRows) {
  const std::string addin = "add'in\\";
  grant("a1", "role-a", "3", addin, "addin");
  grant("a2", "role-b", "3", addin, "addin");
  grant("a3", "role-b", "3", "other", "addin");
  ASSERT_TRUE(powers.LoadPowerData());
  ASSERT_EQ(addinEmps(addin), (EmpIdSet{"role-a", "role-b"}));

  // role-a loses the add-in, role-c gains it.
  tenant.exec("DELETE FROM hs_power WHERE GID = 'a1'");
  grant("a4", "role-c", "3", addin, "addin");
  // Both directions have to change: role-a leaves and role-c joins the add-in's set, and their own
  // sets follow. The "other" of role-b belongs to a different add-in and must survive.
  ASSERT_TRUE(powers.UpdateAddinAce(addin));
  EXPECT_EQ(addinEmps(addin), (EmpIdSet{"role-b", "role-c"}));
  EXPECT_TRUE(empAddins("role-a").empty());
  EXPECT_EQ(empAddins("role-b"), (EmpIdSet{addin, "other"}));
  EXPECT_EQ(empAddins("role-c"), (EmpIdSet{addin}));

  // Every row gone: an empty entry stays, and no grantee lists the add-in.
  tenant.exec("DELETE FROM hs_power WHERE GID IN ('a2', 'a4')");
  ASSERT_TRUE(powers.UpdateAddinAce(addin));
  EmpIdSet ids;
  EXPECT_TRUE(powers.GetAddinEmps(addin, ids));
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(empAddins("role-b"), (EmpIdSet{"other"}));
  EXPECT_TRUE(empAddins("role-c").empty());
}

// The command may name the add-in in another case than its rows: the
// grants it takes away are gone all the same, and one that stays is listed
// once.
TEST_F(EmpPowerMgrTest, UpdateAddinAceMatchesTheAddinIdIgnoringCase) {
  grant("a1", "role-a", "3", "Addin-X", "addin");
  grant("a2", "role-b", "3", "Addin-X", "addin");
  ASSERT_TRUE(powers.LoadPowerData());
  tenant.exec("DELETE FROM hs_power WHERE GID = 'a1'");
  // The grantees' sets hold "Addin-X", so erasing the spelling "ADDIN-x" by exact match would
  // leave role-a's grant behind, and inserting it would list the add-in twice for role-b.
  ASSERT_TRUE(powers.UpdateAddinAce("ADDIN-x"));
  EXPECT_TRUE(empAddins("role-a").empty()) << "the revoked grant is gone";
  EXPECT_EQ(empAddins("role-b"), (EmpIdSet{"Addin-X"})) << "listed once, as its rows spell it";
  EXPECT_EQ(addinEmps("addin-x"), (EmpIdSet{"role-b"}));
}

TEST_F(EmpPowerMgrTest, UpdateAddinAceWhoseReadFailsChangesNeitherMap) {
  grant("a1", "role-a", "3", "addin-1", "addin");
  grant("a2", "role-b", "3", "addin-1", "addin");
  ASSERT_TRUE(powers.LoadPowerData());
  tenant.exec("DROP TABLE hs_power");

  // A failed read must not be taken for a result without rows, which would empty the entry and
  // strip both grantees.
  EXPECT_FALSE(powers.UpdateAddinAce("addin-1"));
  EXPECT_EQ(addinEmps("ADDIN-1"), (EmpIdSet{"role-a", "role-b"}));
  EXPECT_EQ(empAddins("role-a"), (EmpIdSet{"addin-1"}));
  EXPECT_EQ(empAddins("role-b"), (EmpIdSet{"addin-1"}));
}

TEST_F(EmpPowerMgrTest, RemovalsKeepOrDropEntriesAsAsked) {
  // The two spellings meet in one entry, AD1, which then holds r1 and r2.
  powers.AddAddinEmp("Ad1", "r1");
  powers.AddAddinEmp("AD1", "r2");
  powers.AddEmpAddin("r1", "Ad1");
  powers.RemoveAddinEmp("ad1", "R1");  // exact match inside the set
  EXPECT_EQ(addinEmps("ad1"), (EmpIdSet{"r1", "r2"}));
  powers.RemoveAddinEmp("ad1", "r1");
  powers.RemoveAddinEmp("ad1", "r2");
  EmpIdSet ids;
  EXPECT_TRUE(powers.GetAddinEmps("AD1", ids)) << "the entry stays, empty";
  powers.RemoveEmpAddin("R1", "Ad1");
  EXPECT_TRUE(powers.GetEmpAddins("r1", ids));
  EXPECT_TRUE(ids.empty());
  // Taking out the last member leaves an empty entry; these two calls drop the entry itself, and
  // after that a lookup returns false.
  powers.RemoveAddin("ad1");
  powers.RemoveEmp("R1");
  EXPECT_FALSE(powers.GetAddinEmps("AD1", ids));
  EXPECT_FALSE(powers.GetEmpAddins("r1", ids));
}
