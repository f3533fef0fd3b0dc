// Brands, add-ins, apps, security levels and positions changed in the
// tenant database and brought into the live cache; users whose brands or
// levels change are restamped in the cache and in hs_user.
#include <functional>

#include "core/IoPools.h"
#include "support/LoadedTenant.h"

using namespace directorytest;

namespace {

// gtest takes ownership of the environment, so nothing here deletes it.
const ::testing::Environment* const kPools =
    ::testing::AddGlobalTestEnvironment(new wextest::IoPoolsEnvironment(4));

// Adds lookups to the loaded tenant that read a brand's or level's user list, and one check that a
// changed user looks the same in the cache, his departments and the database.
class SideListMaintenanceTest : public LoadedTenant {
 protected:
  // A brand that is not cached gives an empty set, the same as a brand without users, so a test
  // that cares about the difference must look the brand up itself.
  IdSet brandUsers(const std::string& id) {
    IdSet ids;
    if (const auto b = tenant()->GetBrandItem(id, false)) b->GetUsers(ids);
    return ids;
  }
  // Gives an empty set for a missing level as well, which is why the level test compares the list
  // only after it has found the level.
  IdSet levelUsers(const std::string& level) {
    IdSet ids;
    if (const auto l = tenant()->GetSecItem(level, false)) l->GetUsers(ids);
    return ids;
  }
  // Reads the user's own side of the link, which can differ from the level's list. The user must
  // be cached, as the result of the lookup is used unchecked.
  bool holds(const std::string& userId, const std::string& level) { return user(userId)->SecLevels().count(level) > 0; }
  // The user carries the stamp in the cache, in his departments and in
  // hs_user, and his departments show his rebuilt element.
  void expectRestamped(const std::string& userId, int64_t stamp) {
    // Puts the user id into each failure message, since the tests call this for several users in a
    // row.
    SCOPED_TRACE(userId);
    const auto u = user(userId);
    EXPECT_EQ(stamp, u->GetModifyDate());
    EXPECT_EQ(std::to_string(stamp), userColumn("USER_MODIFY_DATE", userId));
    for (const auto& orgId : u->OrgIds()) {
      const auto o = org(orgId);
      // A department the user names but the cache lacks is passed over. In a cached one the member
      // entry must exist, because it is used without a check.
      if (!o) continue;
      EXPECT_EQ(stamp, o->GetOrgMemberItem(userId)->GetModifyDate()) << orgId;
      EXPECT_EQ(u->CachedUserXml(), o->GetOrgMemberItem(userId)->UserXml()) << orgId;
    }
  }
};

TEST_F(SideListMaintenanceTest, BrandsAndTheUsersWhoCarryThem) {
  now = 1700000100;
  // The clock is set in seconds and stamps count microseconds, so 1700000100 becomes
  // 1700000100000000. The operand is int64_t so that the product is computed in 64 bits.
  const int64_t stamp = int64_t{1700000100} * 1000000;
  // U04 has a row but is not cached (status 3); UX has neither.
  ASSERT_TRUE(users.AddBrandUser("T1", "b2", "U01;u03;U04;UX;"));
  // U02 was on the list from the load and the other four were named in the call. The lower-case
  // u03 is stored as U03, the trailing semicolon adds no empty id, and ids without a cached user
  // are listed all the same.
  EXPECT_EQ((IdSet{"U01", "U02", "U03", "U04", "UX"}), brandUsers("B2"));
  // The new brand lands between the two the user had, in upper case, though its row spells it b2.
  EXPECT_EQ("B1;B2;BX", user("U01")->GetBrandIdsText());
  expectRestamped("U01", stamp);
  expectRestamped("U03", stamp);
  EXPECT_EQ("4000", userColumn("USER_MODIFY_DATE", "U04")) << "only cached users are written";
  EXPECT_EQ(2000, user("U02")->GetModifyDate()) << "a user already listed but not named is left alone";

  // The clock moves on before the next change, so that the stamp expected below cannot be left
  // over from the previous one.
  now = 1700000200;
  ASSERT_TRUE(users.RemoveBrandUser("T1", "B2", "U03"));
  EXPECT_EQ(0u, brandUsers("B2").count("U03"));
  EXPECT_EQ("", user("U03")->GetBrandIdsText());
  expectRestamped("U03", int64_t{1700000200} * 1000000);

  // Changed behind the cache's back: the new name shows only after the call below has read the row
  // again.
  exec("UPDATE hs_brand SET BRAND_NAME = 'Platinum' WHERE BRAND_ID = 'b2'");
  ASSERT_TRUE(users.UpdateCacheBrandInfo("T1", "B2"));
  EXPECT_EQ("Platinum", tenant()->GetBrandItem("B2", false)->GetBrandName());
  // The four are U01, U02, U04 and UX; U03 was removed above. The re-read replaces the brand's
  // data but must carry this list over, as the row does not hold it.
  EXPECT_EQ(4u, brandUsers("B2").size()) << "the brand keeps its users";
  exec("INSERT INTO hs_brand (BRAND_ID, BRAND_NAME) VALUES ('B3','Bronze')");
  // The same call serves a brand whose row was added after the tenant was loaded.
  ASSERT_TRUE(users.UpdateCacheBrandInfo("T1", "B3"));
  EXPECT_FALSE(users.UpdateCacheBrandInfo("T1", "B9")) << "no row";
  EXPECT_FALSE(tenant()->GetBrandItem("B9", false));

  now = 1700000300;
  // Removing a brand also takes it off the users on its list. U01 goes back to B1;BX, and U02, who
  // had no other brand, ends up with an empty text and a new stamp.
  ASSERT_TRUE(users.RemoveCacheBrandInfo("T1", "B2"));
  EXPECT_FALSE(tenant()->GetBrandItem("B2", false));
  EXPECT_EQ("B1;BX", user("U01")->GetBrandIdsText());
  EXPECT_EQ("", user("U02")->GetBrandIdsText());
  expectRestamped("U02", int64_t{1700000300} * 1000000);
  EXPECT_FALSE(users.RemoveCacheBrandInfo("T1", "B2")) << "not cached";
  EXPECT_FALSE(users.AddBrandUser("T1", "B9", "U01")) << "not cached";

  // Both operations have the same signature, so a member pointer lets one loop check that an empty
  // user list is refused and logged.
  const struct {
    bool (UserMgr::*op)(const std::string&, const std::string&, const std::string&);
    const char* logged;
  } empty[] = {
      {&UserMgr::AddBrandUser, "RemoveCacheBrandInfo: strSSID or strBrandID empty,strSSID=T1,strUserID=B1"},
      {&UserMgr::RemoveBrandUser, "RemoveCacheBrandInfo: strSSID or strBrandID empty,strSSID=T1,strUserID=B1"},
  };
  for (const auto& e : empty) {
    EXPECT_FALSE((users.*e.op)("T1", "B1", ""));
    EXPECT_TRUE(log.contains(e.logged));
  }
  EXPECT_FALSE(users.UpdateCacheBrandInfo("T1", ""));
  EXPECT_TRUE(log.contains("UpdateCacheUserInfo: strSSID or strUserID empty,strSSID=T1,strUserID="));
  EXPECT_FALSE(users.RemoveCacheBrandInfo("", "B1"));
  EXPECT_TRUE(log.contains("RemoveCacheBrandInfo: strSSID or strBrandID empty,strSSID=,strUserID=B1"));
}

// A date at or past this server's clock (another server's clock ahead, or
// this one stepped back) still goes up: a client that synced at it fetches
// the restamped user.
TEST_F(SideListMaintenanceTest, ARestampGoesPastADateAtOrAheadOfTheClock) {
  now = 1700000100;
  const int64_t clock = int64_t{1700000100} * 1000000;
  // U01's date is an hour ahead of the clock, 1700003700000000, and U03's is equal to it,
  // 1700000100000000. The stamps expected are these plus one, ending in 1, where the plain clock
  // value would move U01 back and leave U03 unchanged.
  const struct {
    const char* userId;
    int64_t date;
  } cases[] = {{"U01", clock + 3600 * int64_t{1000000}}, {"U03", clock}};
  for (const auto& c : cases) {
    // Set in the cache and in the row alike, so that both begin at the same date and the check at
    // the end can compare both with one stamp.
    user(c.userId)->SetModifyDate(c.date);
    exec("UPDATE hs_user SET USER_MODIFY_DATE = " + std::to_string(c.date) + " WHERE USER_ID = " +
         SqlQuoted(c.userId));
  }
  // One call covers both users, so the stamp has to be worked out per user and not once for the
  // whole list.
  ASSERT_TRUE(users.AddBrandUser("T1", "B2", "U01;U03"));
  for (const auto& c : cases) expectRestamped(c.userId, c.date + 1);
}

// Walks one level through adding, disabling, enabling and deleting, watching both the level's list
// of users and the levels the users hold. The steps build on each other, so their order matters
// and a new step changes what the later ones start from.
TEST_F(SideListMaintenanceTest, TheLifeOfASecurityLevel) {
  // DisDelSecLevel disables with 3, deletes with 4 and enables when the last argument is left out.
  // A cached level has status 1 when enabled and 2 when disabled.
  const struct {
    const char* step;
    // Stored while the table is built and called in the loop, so each operation meets the state
    // left by the step before it.
    std::function<bool()> op;
    bool result;
    int status;  // 0: not cached
    // Compared only while the level is cached.
    IdSet listed;
    std::vector<std::string> holders;
    std::vector<std::string> notHolders;
  } steps[] = {
      {"add", [&] { return users.AddSecLevel("T1", "conf"); }, true, 1, {}, {}, {"U01", "U02"}},
      {"disable", [&] { return users.DisDelSecLevel("T1", "conf", 3); }, true, 2, {}, {}, {"U01"}},
      {"users on a disabled level", [&] { return users.AddUserSecLevel("T1", "conf", "U01;u02"); }, true, 2,
       {"U01", "U02"}, {}, {"U01", "U02"}},
      {"enable", [&] { return users.DisDelSecLevel("T1", "conf"); }, true, 1, {"U01", "U02"}, {"U01", "U02"}, {}},
      {"remove a user", [&] { return users.RemoveUserSecLevel("T1", "conf", "U02"); }, true, 1, {"U01", "U02"},
       {"U01"}, {"U02"}},
      {"enable again", [&] { return users.DisDelSecLevel("T1", "conf"); }, true, 1, {"U01", "U02"},
       {"U01", "U02"}, {}},
      {"users on an enabled level", [&] { return users.AddUserSecLevel("T1", "conf", "U03"); }, true, 1,
       {"U01", "U02", "U03"}, {"U01", "U02", "U03"}, {}},
      {"disable", [&] { return users.DisDelSecLevel("T1", "conf", 3); }, true, 2, {"U01", "U02", "U03"}, {},
       {"U01", "U02", "U03"}},
      {"enable", [&] { return users.DisDelSecLevel("T1", "conf"); }, true, 1, {"U01", "U02", "U03"},
       {"U01", "U02", "U03"}, {}},
      {"another case names another level", [&] { return users.DisDelSecLevel("T1", "CONF", 4); }, false, 1,
       {"U01", "U02", "U03"}, {"U01"}, {}},
      {"delete the lower-case level", [&] { return users.DisDelSecLevel("T1", "conf", 4); }, true, 0, {}, {},
       {"U01", "U02", "U03"}},
      {"enable a deleted level", [&] { return users.DisDelSecLevel("T1", "conf"); }, false, 0, {}, {}, {"U01"}},
      {"users on no level", [&] { return users.AddUserSecLevel("T1", "conf", "U01"); }, false, 0, {}, {}, {"U01"}},
  };
  // The list outlives changes in what users hold. U01 and U02, added while the level is disabled,
  // are listed but hold it only once it is enabled. Removing U02 takes the level from him but
  // leaves him listed, so the next enable gives it back. Disabling takes it from the three listed
  // users and keeps the list.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.step);
    EXPECT_EQ(s.result, s.op());
    const auto level = tenant()->GetSecItem("conf", false);
    // A missing level reads as 0, matching the table's value for a level that is not cached.
    EXPECT_EQ(s.status, level ? level->GetSecStatus() : 0);
    if (level) {
      EXPECT_EQ(s.listed, levelUsers("conf"));
    }
    for (const auto& id : s.holders) EXPECT_TRUE(holds(id, "conf")) << id;
    for (const auto& id : s.notHolders) EXPECT_FALSE(holds(id, "conf")) << id;
  }

  // Adding a level that exists enables it with no users; the users keep it.
  ASSERT_TRUE(users.DisDelSecLevel("T1", "secret", 3));
  ASSERT_TRUE(users.AddSecLevel("T1", "secret"));
  EXPECT_EQ(1, tenant()->GetSecItem("secret", false)->GetSecStatus());
  EXPECT_EQ(IdSet{}, levelUsers("secret"));
  // A fresh clock value, so the stamp on U05 can only come from the removal below.
  now = 1700000500;
  ASSERT_TRUE(users.RemoveUserSecLevel("T1", "nowhere", "U05")) << "the level need not be cached";
  expectRestamped("U05", int64_t{1700000500} * 1000000);

  EXPECT_FALSE(users.AddSecLevel("T1", ""));
  EXPECT_TRUE(log.contains("AddSecLevel: strSSID or strSecLevel empty,strSSID=T1,strSecLevel="));
  EXPECT_FALSE(users.DisDelSecLevel("T1", "", 4));
  EXPECT_TRUE(log.contains("DisDelSecLevel: strSSID or strSecLevel empty,strSSID=T1,strSecLevel="));
  EXPECT_FALSE(users.AddUserSecLevel("T1", "secret", ""));
  EXPECT_TRUE(log.contains("AddUserSecLevel: strSSID or strSecLevel empty,strSSID=T1,strUserID=secret"));
  EXPECT_FALSE(users.RemoveUserSecLevel("T1", "", "U01"));
  EXPECT_TRUE(log.contains("RemoveCacheBrandInfo: strSSID or strSecLevel empty,strSSID=T1,strSecLevel="));
  EXPECT_FALSE(users.AddSecLevel("NOPE", "x"));
}

TEST_F(SideListMaintenanceTest, AddinsAppsAndPositions) {
  // A2 is disabled, so the build left it out; its re-read stores it.
  ASSERT_FALSE(tenant()->GetAddinItem("A2"));
  // The two grants spell the add-in a1 and A1, and both roles are expected below, so grants must
  // match it without regard to case.
  exec("UPDATE im_app_addin SET ADDIN_TIMER_STATUS = 7, ADDIN_NAME = 'Off now' WHERE ADDIN_ID = 'A2';"
       "INSERT INTO hs_power (GID, EMP_ID, EMP_TYPE, FUN_NAME, FUN_TYPE) VALUES ('p1','R2',3,'a1','addin'),"
       "('p2','R3',3,'A1','addin')");
  ASSERT_TRUE(users.UpdateCacheAddinInfo("T1", "a2"));
  const auto a2 = tenant()->GetAddinItem("A2");
  ASSERT_TRUE(a2);
  // Unlike the full load, the re-read of a single add-in does not filter on status, so the
  // disabled A2 enters the cache with status 0.
  EXPECT_EQ(0, a2->GetStatus());
  EXPECT_EQ(7, a2->GetTimerStatus()) << "the 21st column";
  EXPECT_EQ("Off now", a2->GetAddinName());
  EXPECT_FALSE(users.UpdateCacheAddinInfo("T1", "A9"));

  // The grants were inserted straight into hs_power, and this call brings them into the cached
  // powers.
  ASSERT_TRUE(users.UpdateCacheAddinRoleAce("T1", "A1"));
  const auto powers = tenant()->GetEmpPowerMgr();
  EmpIdSet roles;
  ASSERT_TRUE(powers->GetAddinEmps("A1", roles));
  EXPECT_EQ((EmpIdSet{"R2", "R3"}), roles);
  // Takes the add-in's grants along with it, seen from both sides: the add-in no longer has roles,
  // and R2 no longer has add-ins.
  ASSERT_TRUE(users.RemoveCacheAddinInfo("T1", "a1"));
  EXPECT_FALSE(tenant()->GetAddinItem("A1"));
  EXPECT_FALSE(powers->GetAddinEmps("A1", roles));
  EmpIdSet addins;
  powers->GetEmpAddins("R2", addins);
  EXPECT_EQ(EmpIdSet{}, addins);
  // Removing an add-in that is not there counts as success, whereas RemoveCacheBrandInfo returns
  // false in that case.
  EXPECT_TRUE(users.RemoveCacheAddinInfo("T1", "A9")) << "not cached";

  exec("INSERT INTO im_app (APP_ID, APP_NAME, APP_STATUS) VALUES ('APP3','Notes',1);"
       "UPDATE im_app SET APP_NAME = 'Post' WHERE APP_ID = 'APP1'");
  ASSERT_TRUE(users.UpdateCacheAppInfo("T1", "app3"));
  EXPECT_EQ("Notes", tenant()->GetAppItem("APP3").APP_NAME);
  EXPECT_EQ("1", tenant()->GetAppItem("APP3").APP_STATUS);
  ASSERT_TRUE(users.UpdateCacheAppInfo("T1", "APP1"));
  EXPECT_EQ("Post", tenant()->GetAppItem("app1").APP_NAME);
  EXPECT_FALSE(users.UpdateCacheAppInfo("T1", "APP9"));
  ASSERT_TRUE(users.RemoveCacheAppInfo("T1", "APP3"));
  // An app that is not cached comes back as an item with empty fields, not as a null pointer, so
  // its id tells whether it was found.
  EXPECT_EQ("", tenant()->GetAppItem("APP3").APP_ID);
  EXPECT_TRUE(users.RemoveCacheAppInfo("T1", "APP9"));

  exec("INSERT INTO hs_position (POSITION_ID, POSITION_NAME, LEVEL_ID) VALUES ('P2','Chief',3);"
       "UPDATE hs_position SET POSITION_NAME = 'Head' WHERE POSITION_ID = 'P1'");
  // Types 0 and 1 read the row again, 2 removes the position, and 3 and -1 are refused without
  // touching it. The rows run in order: P2 is cached by the first, which lets the refused types
  // show that it is still there. P9 has no row, so reading it fails.
  const struct {
    const char* id;
    int type;
    bool result;
    const char* name;  // null: not cached afterwards
  } positions[] = {
      {"p2", 0, true, "Chief"}, {"P1", 1, true, "Head"}, {"P1", 2, true, nullptr},
      {"P2", 3, false, "Chief"}, {"P2", -1, false, "Chief"}, {"P9", 0, false, nullptr},
  };
  for (const auto& p : positions) {
    EXPECT_EQ(p.result, users.UpdateCachePosition("T1", p.id, p.type)) << p.id << " " << p.type;
    const auto cached = tenant()->GetPositionItem(p.id);
    // Both sides turn a missing position into the same text, so one comparison covers cached and
    // uncached cases.
    EXPECT_EQ(p.name ? p.name : "<none>", cached ? cached->GetPositionName() : "<none>") << p.id << " " << p.type;
  }
  EXPECT_EQ(3, tenant()->GetPositionItem("P2")->GetLevelId());
  // P1 was removed from the cache by the third case above, yet the membership still carries its
  // id.
  EXPECT_EQ("P1", org("D02")->GetOrgMemberItem("U01")->GetPositionID()) << "members keep naming the position";

  EXPECT_FALSE(users.UpdateCacheAddinInfo("T1", ""));
  EXPECT_TRUE(log.contains("RemoveCacheUserInfo: strSSID or strUserID empty,strSSID=T1,strUserID="));
  EXPECT_FALSE(users.RemoveCacheAddinInfo("T1", ""));
  EXPECT_TRUE(log.contains("RemoveCacheUserInfo: strSSID or strAddinID empty,strSSID=T1,strUserID="));
  EXPECT_FALSE(users.UpdateCacheAddinRoleAce("T1", ""));
  EXPECT_TRUE(log.contains("UpdateCacheRoleDeptAce: SSID or RoleID empty, SSID=T1, strAddinID="));
  EXPECT_FALSE(users.UpdateCacheAppInfo("T1", ""));
  EXPECT_TRUE(log.contains("RemoveCacheUserInfo: strSSID or strAppID empty,strSSID=T1,strAppID="));
  EXPECT_FALSE(users.RemoveCacheAppInfo("T1", ""));
  EXPECT_TRUE(log.contains("RemoveCacheUserInfo: strSSID or strAppID empty,strSSID=T1,strUserID="));
  EXPECT_FALSE(users.UpdateCachePosition("T1", "", 0));
  // Type 2 with a position that needs no row still fails when the tenant is unknown.
  EXPECT_FALSE(users.UpdateCachePosition("NOPE", "P1", 2));
}

}  // namespace
