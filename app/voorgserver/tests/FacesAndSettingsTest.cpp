// Custom faces and user settings through the calling orders of their
// commands: the row first, then the cache.
#include <thread>

#include "core/Gate.h"
#include "core/IoPools.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// The two helpers look at opposite sides: faces() asks the loaded tenant in memory, setting()
// reads the row, so a test can catch one changing without the other.
class FacesAndSettingsTest : public LoadedTenant {
 protected:
  std::string faces(const std::string& owner) {
    std::string xml;
    tenant()->GenCusFaceListXml(owner, xml);
    return xml;
  }
  std::string setting(const std::string& what, const std::string& name) {
    return column("SELECT " + what + " FROM hs_user_config WHERE USER_ID = 'U02' AND CFG_DATA_TYPE = 'ui' AND "
                  "CFG_DATA_NAME = " + SqlQuoted(name));
  }
};

TEST_F(FacesAndSettingsTest, FacesAreAddedAndDeletedByTheirOwnerOnly) {
  // Create (262): the row, then the cache.
  const std::string tip = "it's \\' tip\\";
  ASSERT_TRUE(users.AddCusFaceDB("T1", "F9", "U02", "Bob", "file9", tip, "/k", 3, "1700000000000000"));
  // The argument order differs from the call before: the row takes the pack number and then the
  // date, the cache the date and then the pack number, and the cache takes no user name.
  ASSERT_TRUE(users.AddCacheCusFace("T1", "F9", "U02", "file9", tip, "/k", "1700000000000000", 3));
  EXPECT_EQ(tip, column("SELECT TIP FROM im_custom_face WHERE GID = 'F9'"));
  EXPECT_EQ("Bob", column("SELECT USER_NAME FROM im_custom_face WHERE GID = 'F9'"));
  EXPECT_EQ("3", column("SELECT FILEPACK FROM im_custom_face WHERE GID = 'F9'"));
  EXPECT_NE(std::string::npos, faces("U02").find("s1=\"F9\" s2=\"file9\""));
  EXPECT_NE(std::string::npos, faces("U02").find("s5=\"1700000000000000\" s6=\"3\""));
  EXPECT_FALSE(users.AddCacheCusFace("NOPE", "F9", "U02", "file9", tip, "/k", "1", 3));

  // Delete (263) by someone else: the row stays, nothing comes out.
  int32_t pack = 0;
  // True does not mean that a face was deleted: both calls succeed here with nothing removed, and
  // the pack number of 0 is what tells the caller so.
  ASSERT_TRUE(users.DeleteCusFaceDB("T1", "U01", "F9"));
  ASSERT_TRUE(users.RemoveCacheCusFace("T1", "U01", "F9", pack));
  EXPECT_EQ(1u, count("im_custom_face", "GID = 'F9'"));
  EXPECT_EQ(0, pack);
  EXPECT_NE(std::string::npos, faces("U02").find("F9"));
  // By the owner.
  ASSERT_TRUE(users.DeleteCusFaceDB("T1", "u02", "f9"));
  // Owner and face id match in lower case too. The pack number comes from the cached entry, so the
  // caller still gets the 3 although the row is already gone.
  ASSERT_TRUE(users.RemoveCacheCusFace("T1", "u02", "f9", pack));
  EXPECT_EQ(0u, count("im_custom_face", "GID = 'F9'"));
  EXPECT_EQ(3, pack);
  EXPECT_EQ(std::string::npos, faces("U02").find("F9"));
  EXPECT_FALSE(users.RemoveCacheCusFace("NOPE", "U02", "F3", pack));
}

TEST_F(FacesAndSettingsTest, ASettingStoredTwiceIsOneRowAndTheCacheKeepsItsId) {
  std::string cfgId;
  // Store (226): the row, then the cache with the id in force.
  EXPECT_FALSE(users.HasUserConfigDB("T1", "U02", "ui", "font"));
  ASSERT_TRUE(users.SaveUserConfigDB("T1", "id-1", "U02", "ui", "font", "big 'x' \\", cfgId));
  EXPECT_EQ("id-1", cfgId);
  users.AddCacheUserConfig("T1", cfgId, "U02", "ui", "font", "big 'x' \\");
  // This column reads 0 after the insert and 1 after the second store below, so it shows whether
  // the row has been updated since it was created.
  EXPECT_EQ("0", setting("CFG_IS_SAVETODB", "font"));
  EXPECT_EQ("big 'x' \\", setting("CFG_DATA_VALUE", "font"));
  EXPECT_TRUE(users.HasUserConfigDB("T1", "U02", "ui", "font"));

  // The offered id-2 is not used, because the row exists and is updated. Callers must pass on the
  // returned cfgId: caching id-2 would name a row that does not exist.
  ASSERT_TRUE(users.SaveUserConfigDB("T1", "id-2", "U02", "ui", "font", "small", cfgId));
  EXPECT_EQ("id-1", cfgId) << "the row keeps its id";
  users.AddCacheUserConfig("T1", cfgId, "U02", "ui", "font", "small");
  EXPECT_EQ(1u, count("hs_user_config", "USER_ID = 'U02'"));
  EXPECT_EQ("1", setting("CFG_IS_SAVETODB", "font"));
  EXPECT_EQ("small", setting("CFG_DATA_VALUE", "font"));
  // The cached lookup ignores case in user, type and name alike.
  const auto cached = tenant()->GetUserConfigItem("u02", "UI", "Font");
  EXPECT_EQ(setting("CFG_ID", "font"), cached->GetCfgId()) << "the cached id names the row";
  EXPECT_EQ("small", cached->GetCfgDataValue());

  // Another type or name is another row.
  ASSERT_TRUE(users.SaveUserConfigDB("T1", "id-3", "U02", "ui", "size", "9", cfgId));
  ASSERT_TRUE(users.SaveUserConfigDB("T1", "id-4", "U02", "chat", "font", "9", cfgId));
  EXPECT_EQ(3u, count("hs_user_config", "USER_ID = 'U02'"));

  // Delete (227).
  ASSERT_TRUE(users.DeleteUserConfigDB("T1", "U02", "ui", "font"));
  users.RemoveCacheUserConfig("T1", "U02", "ui", "font");
  EXPECT_EQ("<none>", setting("CFG_ID", "font"));
  // A setting that is absent comes back as an item with an empty id, not as null, so the id is
  // what a caller has to test.
  EXPECT_EQ("", tenant()->GetUserConfigItem("U02", "ui", "font")->GetCfgId());
  EXPECT_EQ(2u, count("hs_user_config", "USER_ID = 'U02'"));
  users.AddCacheUserConfig("NOPE", "x", "U02", "ui", "font", "v");
  users.RemoveCacheUserConfig("NOPE", "U02", "ui", "font");
}

// Two first stores of one setting at once: the unique key lets one insert
// through, the other becomes the update, and both give the one row's id.
TEST_F(FacesAndSettingsTest, TwoFirstStoresAtOnceGiveOneRow) {
  // A new name each round makes sure that neither thread finds a row from an earlier round.
  for (int round = 0; round < 10; ++round) {
    const std::string name = "n" + std::to_string(round);
    wextest::Gate gate;
    std::string ids[2];
    bool ok[2] = {false, false};
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes its own array elements, which are read only after join, so no lock is needed.
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        gate.wait();
        ok[t] = users.SaveUserConfigDB("T1", name + "-" + std::to_string(t), "U02", "ui", name,
                                       "v" + std::to_string(t), ids[t]);
      });
    gate.open();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ok[0] && ok[1]) << name;
    EXPECT_EQ(1u, count("hs_user_config", "USER_ID = 'U02' AND CFG_DATA_NAME = " + SqlQuoted(name))) << name;
    // Either thread may insert first, so the ids are compared with the row and not with a fixed
    // one.
    EXPECT_EQ(setting("CFG_ID", name), ids[0]) << name;
    EXPECT_EQ(ids[0], ids[1]) << name;
  }
}

}  // namespace
