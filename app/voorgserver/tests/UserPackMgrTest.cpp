/*
 * Checks UserPackMgr against a real tenant database: rows go into im_pack and im_skin,
 * LoadPackData reads them, and the getters show what the manager holds. The fixture opens the
 * databases and seeds the tables, but each test loads the data itself, so it can change or drop a
 * table first.
 */
#include "UserPackMgr.h"

#include <gtest/gtest.h>

#include "core/IoPools.h"
#include "support/BackendRig.h"

using namespace TorvikServer::VOOrgServer;
using backendtest::BackendRig;
using backendtest::execPlain;

namespace {

// googletest takes ownership of the environment and deletes it after the run.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

class UserPackMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running against a half-built rig.
    ASSERT_TRUE(rig.db.InitDBManager());
    ASSERT_TRUE(rig.db.AddSaasDB("T1", tenant.name()));
    execPlain(tenant,
              "INSERT INTO im_pack (app_type, app_ver, app_is_current) VALUES ('pc','2','1'),('mob','3','1'),"
              "('old','1','0');"
              "INSERT INTO im_skin (app_type, skin_ver, skin_is_current) VALUES ('pc','s1','1')");
  }
  std::string pack(const std::string& type) {
    // The marker tells a getter that wrote an empty version from one that wrote nothing.
    std::string v = "unset";
    EXPECT_TRUE(packs.GetPackVersion("T1", type, v));
    return v;
  }
  std::string skin(const std::string& type) {
    std::string v = "unset";
    EXPECT_TRUE(packs.GetSkinVersion("T1", type, v));
    return v;
  }

  // Declaration order matters: tenant is initialised by a call on rig, and packs takes the address
  // of rig.db.
  BackendRig rig;
  const wextest::TestDatabase& tenant = rig.addTenant("T1", "Tenant one");
  UserPackMgr packs{&rig.db};
};

TEST_F(UserPackMgrTest, CurrentVersionsByAppType) {
  ASSERT_TRUE(packs.LoadPackData("T1"));
  EXPECT_EQ("2", pack("pc"));
  EXPECT_EQ("3", pack("mob"));
  EXPECT_EQ("", pack("old")) << "an app type without a current version";
  EXPECT_EQ("s1", skin("pc"));
  std::string v = "kept";
  EXPECT_FALSE(packs.GetPackVersion("T1", "", v));
  EXPECT_EQ("kept", v);
  // The second argument picks the table of versions: "1" changes the pack, "2" the skin, and "3"
  // is refused.
  EXPECT_FALSE(packs.UpdateVersion("pc", "3", "9"));
  EXPECT_FALSE(packs.UpdateVersion("", "1", "9"));
  EXPECT_TRUE(packs.UpdateVersion("pc", "1", "9"));
  EXPECT_EQ("9", pack("pc"));
  EXPECT_EQ("s1", skin("pc"));
  EXPECT_TRUE(packs.UpdateVersion("pc", "2", "s9"));
  EXPECT_EQ("s9", skin("pc"));

  // A reload sets what is current over what is held.
  execPlain(tenant, "UPDATE im_pack SET app_is_current = '0' WHERE app_type = 'mob'");
  ASSERT_TRUE(packs.LoadPackData("T1"));
  // The "9" set by UpdateVersion above lived in the manager alone, so the reload brings back the
  // row's "2".
  EXPECT_EQ("2", pack("pc"));
  EXPECT_EQ("3", pack("mob")) << "no longer current, kept until overwritten";
}

TEST_F(UserPackMgrTest, FailedQueries) {
  execPlain(tenant, "DROP TABLE im_skin");
  EXPECT_FALSE(packs.LoadPackData("T1"));
  EXPECT_EQ("2", pack("pc")) << "the packages read before the skin query failed stay";
  UserPackMgr other{&rig.db};
  execPlain(tenant, "DROP TABLE im_pack");
  EXPECT_FALSE(other.LoadPackData("T1"));
  std::string v;
  other.GetPackVersion("T1", "pc", v);
  EXPECT_EQ("", v);
}

}  // namespace
