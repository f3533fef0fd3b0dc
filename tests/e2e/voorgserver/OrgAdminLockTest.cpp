// An administration command that changes many users (1069 disabling a
// security level of 450 holders, restamped in batches) held after its
// first batch by the test gate: the tenant's client changes are answered
// meanwhile, more of them than the server has threads, and another
// tenant's users log in; once the gate opens the command finishes and
// every holder is restamped. A user's password change, activation or
// device binding answered while an administrator's re-read of that user is
// held between its read and its store stays done; a restamp held between
// its batches stamps none of them back before a change made meanwhile.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "core/FakeHttp.h"
#include "core/TempDir.h"

namespace {

using namespace orgrig;

constexpr int kHolders = 450;
constexpr const char* kOtherTenantId = "T2";
constexpr const char* kOtherTenantName = "TENANT TWO";

// A rig whose organisation server waits at the administration gate named.
std::unique_ptr<OrgLoginRig> gatedRig(const std::string& gate, OrgRigOptions o = {}) {
  o.orgEnv.push_back("WEX_TEST_ADMIN_GATE=" + gate);
  return std::make_unique<OrgLoginRig>(o);
}

// Users H<first>, H<first + 1> ... ("holder<n>", password pw) holding the
// security level L1; their ids in order.
std::vector<std::string> addLevelHolders(OrgLoginRig& rig, int count, int first) {
  std::vector<User> holders;
  std::vector<std::string> ids;
  std::string levelRows;
  for (int i = 0; i < count; ++i) {
    ids.push_back("H" + std::to_string(first + i));
    holders.push_back(User(ids.back(), "holder" + std::to_string(i), "pw"));
    levelRows += std::string(levelRows.empty() ? "" : ", ") + "(" + SqlQuoted(ids.back()) + ", 'L1', 1)";
  }
  rig.addUsers(rig.tenant, holders);
  rig.tenant.exec("INSERT INTO hs_security (SEC_LEVEL, SEC_STATUS) VALUES ('L1', 1)");
  rig.tenant.exec("INSERT INTO hs_security_user (EMP_ID, SEC_LEVEL, EMP_TYPE) VALUES " + levelRows);
  return ids;
}

class OrgAdminLock : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = gatedRig(gate());
    rig->addUser({"U1", "alice", "pw"});
    rig->addUser({"U2", "bob", "pw"});
    addLevelHolders(*rig, kHolders, 1000);
    rig->addTenant(kOtherTenantId, kOtherTenantName, other, "Show two");
    rig->addUser(other, {"V1", "carol", "pw"});
    rig->start();
  }

  std::string gate() const { return dir.file("open"); }

  wextest::TempDir dir{"admin-gate"};
  wextest::TestDatabase other{"oten2", true};
  std::unique_ptr<OrgLoginRig> rig;
};

TEST_F(OrgAdminLock, ClientChangesAndOtherTenantsGoOnWhileABulkCommandRuns) {
  auto alice = rig->loggedIn("alice", "pw");
  auto login = rig->link("2", "LoginX");
  auto api = rig->link("10");
  const std::string before = rig->tenant.query("SELECT MAX(USER_MODIFY_DATE) FROM hs_user").at(0).at(0);

  api->send(frame(1069, {kTenantId, "L1", "3"}, {}, {}, 1));
  ASSERT_TRUE(wextest::waitUntil([&] { return std::filesystem::exists(gate() + ".held"); }, Millis(20000)))
      << "the command reached its second batch";

  // More logouts than the server has threads, sent before any is read.
  constexpr uint32_t kLogouts = 8;
  for (uint32_t i = 0; i < kLogouts; ++i)
    login->send(frame(11, {}, {{"_ssid_", kTenantId}, {"_userid_", i % 2 ? "U1" : "U2"}, {"_platform_", "1"}}, {},
                      200 + i));
  auto carol = rig->client();
  EXPECT_EQ(0, codeOf(rig->login(*carol, "carol", "pw", 0, {}, "1", kOtherTenantName)))
      << "another tenant's login";
  for (uint32_t i = 0; i < kLogouts; ++i) {
    auto r = readCommand(*login, 11);
    ASSERT_TRUE(r) << "logout " << i << " answered while the command runs";
    EXPECT_EQ(0, r->flag_);
  }
  alice->send(frame(501, {"U2"}, {}, {}, 300));
  auto added = readCommand(*alice, 501);
  ASSERT_TRUE(added) << "a contact change answered while the command runs";
  EXPECT_EQ("U2;", param(*added, 0));
  EXPECT_TRUE(api->read(Millis(200)) == nullptr) << "the command is still held";

  std::ofstream(gate()) << "";
  auto done = api->read(Millis(30000));
  ASSERT_TRUE(done);
  EXPECT_EQ(1069, done->command_);
  EXPECT_EQ("0", param(*done, 0));
  EXPECT_EQ(std::to_string(kHolders),
            rig->tenant
                .query("SELECT COUNT(*) FROM hs_user WHERE USER_ID LIKE 'H%' AND USER_MODIFY_DATE > " +
                       SqlQuoted(before))
                .at(0)
                .at(0))
      << "every holder restamped";
  // The contact added meanwhile is in the directory.
  alice->send(frame(500, {"0"}, {}, {}, 301));
  auto list = readCommand(*alice, 500);
  ASSERT_TRUE(list);
  EXPECT_NE(std::string::npos, bodyOf(*list).find("U2")) << bodyOf(*list);
}

}  // namespace

namespace {

using namespace orgrig;

// A user's own change answered while the administration's re-read of that
// user (1028) is held by the test gate between its read of the row and its
// store: the change stays, in the cache as in the row.
class OrgAdminRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.get("/send", [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
      res.setContent("0,sent", "text/plain");
    });
    OrgRigOptions o;
    // An SMS code at a first login, one device per mobile user, a MAC
    // address bound at login.
    o.tenantSettings = {{"server_config", std::to_string(0x80 | 0x20 | 0x100)}};
    o.systemSettings = {{"sms_url", gateway.url("/send") + "?to={mobile}&text={content}"}};
    rig = gatedRig(gate(), o);
    rig->addUser({"U1", "alice", "old"});
    rig->addUser(User("U2", "bob", "pw", 0, 0).with("USER_MOBILE", "'13900000002'"));
    rig->addUser({"U3", "carol", "pw"});
    rig->addUser({"U4", "dave", "pw"});
    rig->start();
    api = rig->link("10");
  }

  std::string gate() const { return dir.file("open"); }

  // The re-read of the user sent and held after its read.
  void holdReRead(const std::string& userId) {
    std::filesystem::remove(gate());
    std::filesystem::remove(gate() + ".held");
    api->send(frame(1028, {kTenantId, userId}, {}, {}, ++sequence));
    ASSERT_TRUE(wextest::waitUntil([&] { return std::filesystem::exists(gate() + ".held"); }, Millis(20000)))
        << "the re-read of " << userId << " reached the gate";
  }
  void releaseReRead() {
    EXPECT_TRUE(quiet(*api, Millis(100))) << "still held";
    std::ofstream(gate()) << "";
    auto done = readCommand(*api, 1028, Millis(20000));
    ASSERT_TRUE(done);
    EXPECT_EQ("0", param(*done, 0));
  }

  int loginCode(const std::string& login, const std::string& pw, std::map<std::string, std::string> headers = {},
                const std::string& platform = "1") {
    auto c = rig->client();
    return codeOf(rig->login(*c, login, pw, 0, std::move(headers), platform));
  }

  wextest::FakeHttp gateway;
  wextest::TempDir dir{"admin-refresh"};
  std::unique_ptr<OrgLoginRig> rig;
  std::unique_ptr<FrameClient> api;
  uint32_t sequence = 0;
};

TEST_F(OrgAdminRefresh, AUsersChangeAnsweredDuringAnAdministratorsReReadStays) {
  const struct {
    const char* what;
    const char* userId;
    std::function<void()> change;  // answered while the re-read is held
    std::function<void()> check;   // once both are answered
  } cases[] = {
      {"a password change", "U1",
       [&] {
         auto alice = rig->loggedIn("alice", "old");
         alice->send(frame(209, {"0"}, {{"OldPwd", "old"}, {"NewPwd", "new"}}, {}, 11));
         auto changed = readCommand(*alice, 209);
         ASSERT_TRUE(changed);
         ASSERT_EQ(0, changed->flag_) << param(*changed, 0);
       },
       [&] {
         EXPECT_EQ(0, loginCode("alice", "new")) << "the new password logs in";
         EXPECT_EQ(208, loginCode("alice", "old")) << "the old one is refused";
       }},
      {"an activation", "U2",
       [&] {
         auto c = rig->client();
         auto issued = rig->ask(*c, 32, {kTenantName, "13900000002"}, {}, {}, 12);
         ASSERT_EQ(0, codeOf(issued));
         std::string code;
         for (const auto& r : gateway.requests()) code = r.query.substr(r.query.find("text=") + 5);
         ASSERT_EQ(0, loginCode("bob", "pw", {{"smscode", smsHeader("13900000002", code)}}));
         ASSERT_EQ("1", rig->tenant.query("SELECT USER_STATUS FROM hs_user WHERE USER_ID = 'U2'").at(0).at(0));
       },
       [&] { EXPECT_EQ(0, loginCode("bob", "pw")) << "an active user needs no code"; }},
      {"a device bound", "U3",
       [&] { ASSERT_EQ(0, loginCode("carol", "pw", {{"UserDevice", "DEVICE-1"}}, "4")); },
       [&] {
         EXPECT_EQ(260, loginCode("carol", "pw", {{"UserDevice", "DEVICE-2"}}, "4")) << "another device";
         EXPECT_EQ(0, loginCode("carol", "pw", {{"UserDevice", "DEVICE-1"}}, "4"));
       }},
      {"a MAC address bound", "U4",
       [&] { ASSERT_EQ(0, loginCode("dave", "pw", {{"MacAddr", "AA-AA-AA-AA-AA-01"}})); },
       [&] {
         EXPECT_EQ(912, loginCode("dave", "pw", {{"MacAddr", "BB-BB-BB-BB-BB-02"}})) << "another machine";
         EXPECT_EQ(0, loginCode("dave", "pw", {{"MacAddr", "AA-AA-AA-AA-AA-01"}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    holdReRead(c.userId);
    if (HasFatalFailure()) return;
    c.change();
    if (HasFatalFailure()) return;
    releaseReRead();
    if (HasFatalFailure()) return;
    c.check();
  }
}

}  // namespace

namespace {

using namespace orgrig;

constexpr int kManyHolders = 10000;
constexpr int kHoldersPerDept = 100;
// The holder who logs out: the first of the batch that follows the gate, so
// that batch's store comes right after his change.
constexpr int kLoggingOut = 200;

// The element of one user in a directory answer, empty when it has none.
std::string userElement(const std::string& xml, const std::string& userId) {
  const std::size_t at = xml.find("<u s1=\"" + userId + "\"");
  if (at == std::string::npos) return std::string();
  return xml.substr(at, xml.find("</u>", at) - at);
}

// A restamp of 10,000 holders of a security level or a brand, in
// departments of 100, held by the test gate after its first batch while a
// holder of its next batch logs out and a colleague of his syncs the
// directory.
class OrgAdminRestamp : public ::testing::Test {
 protected:
  void SetUp() override {
    rig = gatedRig(gate());
    rig->addUser({"U1", "alice", "pw"});
    const std::vector<std::string> ids = addLevelHolders(*rig, kManyHolders, 10000);
    std::string brands, depts, members;
    for (int i = 0; i < kManyHolders; ++i) {
      const std::string& id = ids[static_cast<std::size_t>(i)];
      const std::string dept = "D" + std::to_string(10 + i / kHoldersPerDept);
      holderIds += (holderIds.empty() ? "" : ";") + id;
      brands += std::string(brands.empty() ? "" : ", ") + "('B1', " + SqlQuoted(id) + ")";
      members += std::string(members.empty() ? "" : ", ") + "(" + SqlQuoted(dept) + ", " + SqlQuoted(id) +
                 ", 'Holder', " + std::to_string(i % kHoldersPerDept) + ")";
      if (i % kHoldersPerDept == 0)
        depts += std::string(depts.empty() ? "" : ", ") + "(" + SqlQuoted(dept) + ", 'D10', " + SqlQuoted(dept) + ")";
    }
    rig->tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_ROOT_ID, DEPT_NAME) VALUES " + depts);
    // Alice works beside the holder who logs out.
    rig->tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES " + members +
                     ", ('D" + std::to_string(10 + kLoggingOut / kHoldersPerDept) + "', 'U1', 'Alice', 0)");
    rig->tenant.exec("INSERT INTO hs_brand (BRAND_ID, BRAND_NAME) VALUES ('B1', 'Brand one')");
    rig->tenant.exec("INSERT INTO hs_brand_user (BRAND_ID, USER_ID) VALUES " + brands);
    rig->start();
  }

  std::string gate() const { return dir.file("open"); }

  // Alice's sync of the users she sees since the sync id (all of them for
  // none): the answer's body and the next sync id.
  std::pair<std::string, std::string> sync(FrameClient& alice, const std::string& syncId) {
    alice.send(frame(203, {"1", "0"}, {{"syncid", syncId}}, {}, ++sequence));
    auto r = readCommand(alice, 816, Millis(20000));
    if (!r) return {};
    return {bodyOf(*r), param(*r, 2)};
  }

  wextest::TempDir dir{"admin-restamp"};
  std::unique_ptr<OrgLoginRig> rig;
  std::string holderIds;  // every holder, ";" between
  uint32_t sequence = 0;
};

TEST_F(OrgAdminRestamp, ARestampKeepsLaterDatesSoASyncAfterThemGetsTheRestampedHolder) {
  const std::string holder = "H" + std::to_string(10000 + kLoggingOut);
  auto alice = rig->loggedIn("alice", "pw");
  auto login = rig->link("2", "LoginX");
  auto api = rig->link("10");
  const struct {
    const char* what;
    nio::ResponseBuffer command;
    const char* element;  // in the holder's element before, not after
  } cases[] = {
      {"a security level disabled", frame(1069, {kTenantId, "L1", "3"}, {}, {}, 1), nullptr},
      {"a brand taken from its users", frame(1065, {kTenantId, "B1", "4"}, {{"UserIDS", holderIds}}, {}, 2),
       "s18=\"B1\""},
  };
  auto synced = sync(*alice, "");
  ASSERT_FALSE(synced.second.empty());
  ASSERT_NE(std::string::npos, userElement(synced.first, holder).find("s18=\"B1\"")) << "he has the brand";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(gate());
    std::filesystem::remove(gate() + ".held");
    api->send(c.command);
    ASSERT_TRUE(wextest::waitUntil([&] { return std::filesystem::exists(gate() + ".held"); }, Millis(30000)))
        << "the command reached its second batch";
    login->send(frame(11, {}, {{"_ssid_", kTenantId}, {"_userid_", holder}, {"_platform_", "1"}}, {}, ++sequence));
    auto out = readCommand(*login, 11);
    ASSERT_TRUE(out) << "his logout answered while the command runs";
    ASSERT_EQ(0, out->flag_);
    const auto afterLogout = sync(*alice, synced.second);
    ASSERT_FALSE(afterLogout.second.empty());
    ASSERT_FALSE(userElement(afterLogout.first, holder).empty()) << "his logout is a change";
    if (c.element) {
      EXPECT_NE(std::string::npos, userElement(afterLogout.first, holder).find(c.element)) << "not restamped yet";
    }

    std::ofstream(gate()) << "";
    auto done = readCommand(*api, c.command.command_, Millis(120000));
    ASSERT_TRUE(done);
    EXPECT_EQ("0", param(*done, 0));
    synced = sync(*alice, afterLogout.second);
    const std::string element = userElement(synced.first, holder);
    ASSERT_FALSE(element.empty()) << "the restamped holder reaches a client that synced after his logout";
    if (c.element) {
      EXPECT_EQ(std::string::npos, element.find(c.element)) << element;
    }
    const std::string syncedAt = afterLogout.second.substr(afterLogout.second.rfind('_') + 1);
    EXPECT_EQ("1", rig->tenant
                       .query("SELECT COUNT(*) FROM hs_user WHERE USER_ID = " + SqlQuoted(holder) +
                              " AND USER_MODIFY_DATE > " + syncedAt)
                       .at(0)
                       .at(0))
        << "his row is stamped after that sync too";
  }
}

}  // namespace
