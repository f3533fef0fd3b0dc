/*
 * Exercises one tenant's in-memory directory: departments, users, login codes, security levels,
 * settings and grants. Most lookups ignore case because keys are upper-cased, while the records
 * keep the spelling they were given. Getters with a flag hand out the stored record for false and
 * a private copy for true, so a change is made on a copy and added back. Several stores have
 * secondary indexes or an age order next to the main map, and the tests pin down when these follow
 * the map and when they do not.
 */
#include "UserListItem.h"

#include <gtest/gtest.h>

#include "UserMgr.h"

using namespace TorvikServer::VOOrgServer;

namespace {

// The name falls back to the id, which is why the XML expected further down repeats the id as the
// name.
OrgItemPtr org(const std::string& id, const std::string& parent, const std::string& name = "") {
  auto o = std::make_shared<OrgItem>();
  o->SetOrgID(id);
  o->SetParentID(parent);
  o->SetOrgName(name.empty() ? id : name);
  return o;
}

UserItemPtr user(const std::string& id, const std::string& login, const std::string& name = "") {
  auto u = std::make_shared<UserItem>();
  u->SetUserID(id);
  u->SetLogin(login);
  u->SetUserName(name.empty() ? id : name);
  // Built before the record enters the container, so its stored XML is already filled.
  u->GenUserXmlData();
  return u;
}

UserBaseInfoPtr info(const std::string& userId) {
  auto i = std::make_shared<UserBaseInfo>();
  i->SetUserId(userId);
  return i;
}

class UserListItemTest : public ::testing::Test {
 protected:
  void SetUp() override { UserMgr::InitUserInfoNameData(); }
  // Looks the record up afresh on every call, because BuildOrgTree replaces stored records. The id
  // must exist, since the result is used without a null check.
  IdSet subs(const std::string& id) { return tenant.GetOrgItem(id, false)->SubOrgIds(); }

  UserListItem tenant;
};

TEST_F(UserListItemTest, TreeFromParentIdsWithRootsOrphansSelfParentsAndCycles) {
  // D2 and D3 hang below the root D1, D4 names a parent that does not exist, D5 names itself, and
  // D6 and D7 name each other. The parent ids come in mixed case, so linking has to ignore case.
  for (const auto& o : {org("D1", ""), org("d2", "D1"), org("D3", "d1"), org("D4", "NOPE"), org("D5", "D5"),
                        org("D6", "D7"), org("D7", "D6")})
    tenant.AddOrgItem(o);
  // Held across the build to show that a reader with the old record still sees it unchanged.
  const OrgItemPtr before = tenant.GetOrgItem("D1", false);
  tenant.BuildOrgTree();
  EXPECT_EQ((IdSet{"D2", "D3"}), subs("D1"));
  EXPECT_TRUE(before->SubOrgIds().empty()) << "the stored record is replaced, not written";
  EXPECT_TRUE(subs("D4").empty());
  EXPECT_EQ((IdSet{"D5"}), subs("D5")) << "a department naming itself is its own child";
  EXPECT_EQ((IdSet{"D7"}), subs("D6"));
  EXPECT_EQ((IdSet{"D6"}), subs("D7"));
  ASSERT_TRUE(tenant.GenOrgItemXmlData());
  // The key is D2 but the XML carries d2, the spelling the record was given.
  EXPECT_EQ("<o s1=\"D1\" s2=\"d2\" s3=\"d2\" s4=\"10000\" >", tenant.GetOrgItem("D2", false)->CachedHeadXml());
}

TEST_F(UserListItemTest, UsersByIdInAnyCaseAndPrivateCopies) {
  tenant.AddUserItem(user("U1", "Ann"));
  const UserItemPtr copy = tenant.GetUserItem("u1", true);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy, tenant.GetUserItem("U1", false));
  // Only the copy changes; the next lookup still answers U1 as the name.
  copy->SetUserName("Changed");
  EXPECT_EQ("U1", tenant.GetUserItem("u1", true)->GetUserName());
  EXPECT_FALSE(tenant.GetUserItem("U2", false));

  // A second user with the same upper-cased id replaces the first; the first
  // one's login still names the id.
  tenant.AddUserItem(user("u1", "Other"));
  EXPECT_TRUE(tenant.HasUserItem("U1"));
  EXPECT_EQ("U1", tenant.GetUserIdByLogin("ann"));
  EXPECT_EQ("u1", tenant.GetUserIdByLogin("OTHER"));
  EXPECT_EQ("u1", tenant.GetUserItemByLogin("ANN")->GetUserID());

  tenant.RemoveUserItem("U1");
  EXPECT_EQ("U1", tenant.GetUserIdByLogin("ann")) << "the login index is left alone";
  // The index still gives U1, but no user is stored under that id any more, so the lookup by login
  // ends empty.
  EXPECT_FALSE(tenant.GetUserItemByLogin("ann"));
  // The login index has its own removal, so dropping a user completely takes both calls.
  tenant.RemoveUserLogin("ANN");
  EXPECT_EQ("", tenant.GetUserIdByLogin("ann"));
}

TEST_F(UserListItemTest, AnEmptyLoginIsNeverIndexed) {
  tenant.AddUserItem(user("U9", ""));
  EXPECT_EQ("", tenant.GetUserIdByLogin(""));
  EXPECT_FALSE(tenant.GetUserItemByLogin(""));
  EXPECT_TRUE(tenant.HasUserItem("U9"));
}

TEST_F(UserListItemTest, SeveralUsersAndTheIdNameList) {
  // Filled beforehand to show that an empty tenant clears the output.
  std::string names = "x";
  tenant.GetAllUserIdNames(names);
  EXPECT_EQ("", names);
  tenant.AddUserItem(user("U1", "a", "Ann"));
  tenant.GetAllUserIdNames(names);
  EXPECT_EQ("U1;Ann", names);
  tenant.AddUserItem(user("u2", "b", "Bob"));
  tenant.GetAllUserIdNames(names);
  // Both orders are accepted, so the list promises no sequence.
  EXPECT_TRUE(names == "U1;Ann|u2;Bob" || names == "u2;Bob|U1;Ann") << names;
  UserItemMap found;
  // The empty part between the two semicolons and the unknown id are skipped, and the call still
  // succeeds. The result is keyed by upper-cased id and holds private copies.
  EXPECT_TRUE(tenant.GetMulUserItems("u1;;U2;nobody", found));
  ASSERT_EQ(2u, found.size());
  EXPECT_EQ("u2", found.at("U2")->GetUserID());
  EXPECT_NE(found.at("U1"), tenant.GetUserItem("U1", false));
}

TEST_F(UserListItemTest, BaseInfoCacheIsFirstInFirstOut) {
  // The loop runs from 0 to 5000 inclusive, which adds 5001 records. Eviction starts with the next
  // one, so adding U5001 pushes out U0 and nothing else.
  for (int i = 0; i <= 5000; ++i) tenant.AddUserBaseInfo(info("U" + std::to_string(i)));
  EXPECT_TRUE(tenant.GetUserBaseInfo("u0")) << "5001 records are all held";
  EXPECT_TRUE(tenant.GetUserBaseInfo("U5000"));
  tenant.AddUserBaseInfo(info("U5001"));
  EXPECT_FALSE(tenant.GetUserBaseInfo("U0"));
  EXPECT_TRUE(tenant.GetUserBaseInfo("U1"));
  EXPECT_TRUE(tenant.GetUserBaseInfo("U5001"));
  // A null record is ignored and evicts nothing.
  tenant.AddUserBaseInfo(nullptr);
  EXPECT_TRUE(tenant.GetUserBaseInfo("U1"));
}

TEST_F(UserListItemTest, ARefreshedBaseInfoKeyStillLeavesWithItsOldestPlace) {
  tenant.AddUserBaseInfo(info("A"));
  // A and these 4999 make 5000 records. Adding A again brings the order list to 5001 places but
  // the map stays at 5000, so the next addition evicts by the oldest place.
  for (int i = 0; i < 4999; ++i) tenant.AddUserBaseInfo(info("U" + std::to_string(i)));
  const auto refreshed = info("a");
  tenant.AddUserBaseInfo(refreshed);  // A is listed twice now, 5001 keys
  EXPECT_EQ(refreshed, tenant.GetUserBaseInfo("A"));
  tenant.AddUserBaseInfo(info("X"));  // the older A leaves, and the entry with it
  EXPECT_FALSE(tenant.GetUserBaseInfo("A"));
  tenant.AddUserBaseInfo(info("B"));
  tenant.RemoveUserBaseInfo("b");
  EXPECT_FALSE(tenant.GetUserBaseInfo("B"));
}

TEST_F(UserListItemTest, SmsCodesAreTakenOnce) {
  tenant.AddSMSCode("g1", "AB12", "1111", 300, "10");
  // The number differs from the first only in case, so this replaces g1's code instead of adding a
  // second one.
  tenant.AddSMSCode("g2", "ab12", "2222", 60, "20");
  // Reading a code removes it, which is why the same number finds nothing at the end of the test.
  const auto code = tenant.GetSMSCodeItem("aB12");
  ASSERT_TRUE(code);
  EXPECT_EQ("2222", code->GetCode());
  EXPECT_EQ("g2", code->GetGid());
  EXPECT_EQ("60", code->GetValidity());
  EXPECT_EQ("20", code->GetCreated());
  EXPECT_FALSE(tenant.GetSMSCodeItem("ab12"));
}

TEST_F(UserListItemTest, AReturnedSmsCodeGivesWayToANewerOne) {
  tenant.AddSMSCode("g1", "555", "1111", 300, "10");
  const auto taken = tenant.GetSMSCodeItem("555");
  ASSERT_TRUE(taken);
  // Puts a taken code back under its number so that it can be read once more.
  tenant.ReturnSMSCode(taken);
  EXPECT_EQ("1111", tenant.GetSMSCodeItem("555")->GetCode());
  tenant.ReturnSMSCode(taken);
  tenant.AddSMSCode("g2", "555", "2222", 300, "20");
  EXPECT_EQ("2222", tenant.GetSMSCodeItem("555")->GetCode());
  tenant.AddSMSCode("g3", "556", "3333", 300, "30");
  const auto newer = tenant.GetSMSCodeItem("556");
  tenant.AddSMSCode("g4", "556", "4444", 300, "40");
  // The number already has a newer code, so the returned one is dropped and 4444 survives.
  tenant.ReturnSMSCode(newer);
  EXPECT_EQ("4444", tenant.GetSMSCodeItem("556")->GetCode()) << "the newer code stays";
}

TEST_F(UserListItemTest, ANumbersNewLoginCodeReplacesItsOldOne) {
  tenant.AddSMSLoginCode("139", "111111", 100);
  tenant.AddSMSLoginCode("139", "222222", 160);
  UserListItem::SMSLoginCode code;
  ASSERT_TRUE(tenant.GetSMSLoginCode("139", code));
  EXPECT_EQ("222222", code.code);
  EXPECT_EQ(160, code.issued);
  // The count shows that the old entry was replaced and not merely hidden behind the new one.
  EXPECT_EQ(1u, tenant.SMSLoginCodeCount());
  EXPECT_FALSE(tenant.GetSMSLoginCode("140", code));
}

// The sweep drops a code once it is past its validity (a code as old as its
// validity is still good), and nothing else.
TEST_F(UserListItemTest, CodesPastTheirValidityAreSwept) {
  tenant.AddSMSCode("g1", "100", "1111", 300, "10000000");  // issued at 10 s, good to 310 s
  tenant.AddSMSCode("g2", "101", "2222", 60, "10000000");   // good to 70 s
  tenant.AddSMSLoginCode("200", "3333", 100);               // good to 220 s with 120
  tenant.AddSMSLoginCode("201", "4444", 10);
  // The time is in microseconds and the login validity in seconds. At 220 whole seconds, number
  // 101 ended at 70 and login 201 at 130, so two go; login 200 is exactly 120 seconds old and
  // stays.
  EXPECT_EQ(2u, tenant.DropExpiredSMSCodes(220999999, 120));
  EXPECT_FALSE(tenant.GetSMSCodeItem("101"));
  UserListItem::SMSLoginCode code;
  EXPECT_FALSE(tenant.GetSMSLoginCode("201", code));
  // Reading a login code leaves it in the store, unlike GetSMSCodeItem, so the next sweep still
  // finds it to drop.
  EXPECT_TRUE(tenant.GetSMSLoginCode("200", code));
  // One microsecond later the age of login 200 is 121 whole seconds, which is past 120.
  EXPECT_EQ(1u, tenant.DropExpiredSMSCodes(221000000, 120));
  EXPECT_EQ(1u, tenant.SMSCodeCount());
  EXPECT_EQ(0u, tenant.SMSLoginCodeCount());
  // Number 100 was issued at 10 seconds with 300 to live, so it holds through second 310 and goes
  // at 311.
  EXPECT_EQ(0u, tenant.DropExpiredSMSCodes(310999999, 120));
  EXPECT_EQ(1u, tenant.DropExpiredSMSCodes(311000000, 120));
  EXPECT_EQ(0u, tenant.SMSCodeCount());
}

// Numbers asked for without end fill neither store past its bound: the
// oldest code goes first, and a number asked for again counts once.
TEST_F(UserListItemTest, TheCodeStoresAreBoundedOldestOut) {
  const std::size_t limit = UserListItem::kSMSCodeLimit;
  // Runs one step past the limit, so exactly one number has to leave each store.
  for (std::size_t i = 0; i <= limit; ++i) {
    const std::string mobile = std::to_string(1000000 + i);
    tenant.AddSMSCode("g", mobile, "1", 120, "1");
    tenant.AddSMSLoginCode(mobile, "1", 1);
    // Renewal must wait until the second number is in; only then does it move the first number
    // behind another one and make 1000001 the oldest.
    if (i == 1) {
      // Renewed: now the newest, so the first number goes in its place.
      tenant.AddSMSCode("g", "1000000", "2", 120, "1");
      tenant.AddSMSLoginCode("1000000", "2", 1);
    }
  }
  EXPECT_EQ(limit, tenant.SMSCodeCount());
  EXPECT_EQ(limit, tenant.SMSLoginCodeCount());
  UserListItem::SMSLoginCode code;
  EXPECT_FALSE(tenant.GetSMSLoginCode("1000001", code)) << "the oldest went";
  EXPECT_TRUE(tenant.GetSMSLoginCode("1000000", code));
  EXPECT_FALSE(tenant.GetSMSCodeItem("1000001"));
  ASSERT_TRUE(tenant.GetSMSCodeItem("1000000"));
  EXPECT_TRUE(tenant.GetSMSCodeItem(std::to_string(1000000 + limit)));
}

// The stores also count their bytes: past the bound the oldest codes go,
// whatever their number; taking and sweeping codes gives their bytes back.
TEST_F(UserListItemTest, TheCodeStoresAreBoundedByTheirBytes) {
  // The byte bound is a static setting shared by all tenants, so the destructor puts the default
  // back even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { UserListItem::SetSMSCodeStoreBytes(UserListItem::kSMSCodeStoreBytes); }
  } restore;
  constexpr std::size_t kBound = 4096;
  UserListItem::SetSMSCodeStoreBytes(kBound);
  const std::string longest = "+" + std::string(20, '9');
  std::size_t kept = 0;
  for (int i = 0; i < 200; ++i) {
    // Seventeen characters plus four digits give 21 each time, as long as the string above, so
    // entries differ in their number but not in its length.
    const std::string mobile = longest.substr(0, 17) + std::to_string(1000 + i);
    tenant.AddSMSCode("8D5E2F0A-0000-4000-8000-00000000000" + std::to_string(i % 10), mobile, "123456", 120,
                      "1700000000000000");
    tenant.AddSMSLoginCode(mobile, "123456", 1700000000);
    // Checked after each addition, since room has to be made within the call and not by a later
    // sweep.
    EXPECT_LE(tenant.SMSCodeBytes(), kBound) << i;
    EXPECT_LE(tenant.SMSLoginCodeBytes(), kBound) << i;
    kept = tenant.SMSCodeCount();
  }
  // A wide range is enough here: it shows that about 4096 bytes hold some dozens of codes at most,
  // without fixing the cost of a single entry.
  EXPECT_GT(kept, 10u);
  EXPECT_LT(kept, 40u) << "the bytes bound the store, not its count";
  UserListItem::SMSLoginCode code;
  EXPECT_FALSE(tenant.GetSMSLoginCode(longest.substr(0, 17) + "1000", code)) << "the oldest went";
  EXPECT_TRUE(tenant.GetSMSLoginCode(longest.substr(0, 17) + "1199", code));
  const std::size_t full = tenant.SMSCodeBytes();
  ASSERT_TRUE(tenant.GetSMSCodeItem(longest.substr(0, 17) + "1199"));
  EXPECT_LT(tenant.SMSCodeBytes(), full) << "a code taken gives its bytes back";
  const std::size_t logins = tenant.SMSLoginCodeCount();
  // One code was taken above, so kept - 1 codes and the login codes remain, and the time given is
  // far past the validity of both. The cast makes the product 64-bit; 1800000000 times 1000000
  // does not fit in a 32-bit int.
  EXPECT_EQ(kept - 1 + logins, tenant.DropExpiredSMSCodes(int64_t(1800000000) * 1000000, 120));
  EXPECT_EQ(0u, tenant.SMSCodeBytes());
  EXPECT_EQ(0u, tenant.SMSLoginCodeBytes());
}

TEST_F(UserListItemTest, TheLoginTokenKeptIsTheLastHandedOut) {
  tenant.SetLgToken("u1", "first");
  // Both spellings share one key, so the second token overwrites the first.
  tenant.SetLgToken("U1", "second");
  EXPECT_EQ("second", tenant.GetLgToken("u1"));
  EXPECT_EQ("", tenant.GetLgToken("u2"));
}

// Unlike user, department and brand ids, level names are not upper-cased, so TOP and top are two
// separate records.
TEST_F(UserListItemTest, SecurityLevelsKeyedExactlyAsStored) {
  auto upperLevel = std::make_shared<SecItem>();
  upperLevel->SetSecLevel("TOP");
  auto lowerLevel = std::make_shared<SecItem>();
  lowerLevel->SetSecLevel("top");
  tenant.AddSecItem(upperLevel);
  tenant.AddSecItem(lowerLevel);
  EXPECT_EQ(upperLevel, tenant.GetSecItem("TOP", false));
  EXPECT_EQ(lowerLevel, tenant.GetSecItem("top", false));
  EXPECT_FALSE(tenant.GetSecItem("Top", false));
  tenant.RemoveSecItem("top");
  EXPECT_FALSE(tenant.GetSecItem("top", false)) << "a level stored in lower case can be removed";
  EXPECT_TRUE(tenant.GetSecItem("TOP", false));
  const auto copy = tenant.GetSecItem("TOP", true);
  EXPECT_NE(upperLevel, copy);
  EXPECT_EQ("TOP", copy->GetSecLevel());
}

TEST_F(UserListItemTest, FacesSettingsAndApps) {
  // An arbitrary start value that has to survive a removal which finds no user or no face; only a
  // real removal writes the face's pack into it.
  int32_t pack = 7;
  tenant.RemoveCusFaceItem("U1", "F1", pack);
  EXPECT_EQ(7, pack);
  auto face = std::make_shared<CusFaceItem>();
  face->SetUserId("u1");
  face->SetGid("f1");
  face->SetFilePack(3);
  tenant.AddCusFaceItem(face);
  tenant.RemoveCusFaceItem("U1", "F2", pack);
  EXPECT_EQ(7, pack);
  tenant.RemoveCusFaceItem("U1", "F1", pack);
  EXPECT_EQ(3, pack);
  std::string xml;
  EXPECT_TRUE(tenant.GenCusFaceListXml("u1", xml)) << "the user's face map stays, empty";
  EXPECT_EQ("<l></l>", xml);

  // An absent setting comes back as an empty record and not as null, so callers tell it apart by
  // the empty id.
  const auto missing = tenant.GetUserConfigItem("U1", "ui", "font");
  ASSERT_TRUE(missing);
  EXPECT_EQ("", missing->GetCfgId());
  auto setting = std::make_shared<UserConfigItem>();
  setting->SetCfgId("c1");
  setting->SetCfgDataValue("big");
  tenant.AddUserConfigItem("u1", "UI", "Font", setting);
  const auto found = tenant.GetUserConfigItem("U1", "ui", "font");
  EXPECT_EQ("big", found->GetCfgDataValue());
  // The setting found is a copy, so changing it does not alter the stored one.
  EXPECT_NE(setting, found);
  tenant.RemoveUserConfigItem("U1", "UI", "FONT");
  EXPECT_EQ("", tenant.GetUserConfigItem("U1", "ui", "font")->GetCfgId());

  AppItem app;
  app.APP_ID = "app1";
  app.APP_NAME = "Mail";
  tenant.AddAppItem(app);
  EXPECT_EQ("Mail", tenant.GetAppItem("APP1").APP_NAME);
  tenant.RemoveAppItem("App1");
  // An absent app is an empty item as well, recognised by its empty id.
  EXPECT_EQ("", tenant.GetAppItem("APP1").APP_ID);
}

TEST_F(UserListItemTest, PushSettingsAndPrivateCopiesOfSideRecords) {
  tenant.SetPushTypeStatus(1);
  tenant.AddPushUrl("b");
  tenant.AddPushUrl("a");
  tenant.AddPushUrl("b");
  EXPECT_EQ(1, tenant.GetPushTypeStatus());
  EXPECT_EQ((std::set<std::string>{"a", "b"}), tenant.GetPushUrls());
  tenant.ClearPushUrls();
  EXPECT_TRUE(tenant.GetPushUrls().empty());

  auto brand = std::make_shared<BrandItem>();
  brand->SetBrandId("b1");
  brand->AddUser("U1");
  tenant.AddBrandItem(brand);
  auto copy = tenant.GetBrandItem("B1", true);
  // The usual way to change a shared record: edit a private copy, then add it back under the same
  // key. Readers that hold the old record keep a consistent view.
  copy->AddUser("u3");
  tenant.AddBrandItem(copy);
  BrandItem::IdSet users;
  tenant.GetBrandItem("B1", false)->GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U1", "U3"}), users);
  // The original still has only U1. The set held U1 and U3 before the call, so GetUsers also
  // replaces the earlier contents.
  brand->GetUsers(users);
  EXPECT_EQ((BrandItem::IdSet{"U1"}), users);

  tenant.SetEveryoneRoleId("r1");
  EXPECT_EQ("R1", tenant.GetEveryoneRoleId());
  // The managers exist from construction, so callers can use them before anything is loaded.
  EXPECT_TRUE(tenant.GetEmpPowerMgr());
  EXPECT_TRUE(tenant.GetEmpOperLogMgr());
  EXPECT_TRUE(tenant.GetUserPackMgr());
}

TEST_F(UserListItemTest, RemovingAnAddinOrARoleDropsItsGrants) {
  const auto powers = tenant.GetEmpPowerMgr();
  // A grant is stored in both directions, from add-in to role and from role to add-in. Both sides
  // are filled by hand here, and a removal has to clear both.
  powers->AddAddinEmp("A1", "R1");
  powers->AddEmpAddin("R1", "A1");
  powers->AddAddinEmp("A2", "R1");
  powers->AddEmpAddin("R1", "A2");
  tenant.RemoveAddinPowers("A1");
  EmpIdSet ids;
  EXPECT_FALSE(powers->GetAddinEmps("A1", ids));
  powers->GetEmpAddins("R1", ids);
  // Only A1 left the role's list; its grant for A2 is untouched.
  EXPECT_EQ((EmpIdSet{"A2"}), ids);
  tenant.RemoveRolePowers("R1");
  EXPECT_FALSE(powers->GetEmpAddins("R1", ids));
  // A2 loses R1 from its side too, which leaves it with no role.
  powers->GetAddinEmps("A2", ids);
  EXPECT_TRUE(ids.empty());
}

}  // namespace
