// An administration command that changes many users (1069 disabling a
// security level of 450 holders, restamped in batches) held after its
// first batch by the test gate: the tenant's client changes are answered
// meanwhile, more of them than the server has threads, and another
// tenant's users log in; once the gate opens the command finishes and
// every holder is restamped.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#include "core/TempDir.h"

namespace {

using namespace orgrig;

constexpr int kHolders = 450;
constexpr const char* kOtherTenantId = "T2";
constexpr const char* kOtherTenantName = "TENANT TWO";

class OrgAdminLock : public ::testing::Test {
 protected:
  void SetUp() override {
    OrgRigOptions o;
    o.orgEnv = {"WEX_TEST_ADMIN_GATE=" + gate()};
    rig = std::make_unique<OrgLoginRig>(o);
    rig->addUser({"U1", "alice", "pw"});
    rig->addUser({"U2", "bob", "pw"});
    std::vector<User> holders;
    std::string levelRows;
    for (int i = 0; i < kHolders; ++i) {
      const std::string id = "H" + std::to_string(1000 + i);
      holders.push_back(User(id, "holder" + std::to_string(i), "pw"));
      levelRows += std::string(levelRows.empty() ? "" : ", ") + "(" + SqlQuoted(id) + ", 'L1', 1)";
    }
    rig->addUsers(rig->tenant, holders);
    rig->tenant.exec("INSERT INTO hs_security (SEC_LEVEL, SEC_STATUS) VALUES ('L1', 1)");
    rig->tenant.exec("INSERT INTO hs_security_user (EMP_ID, SEC_LEVEL, EMP_TYPE) VALUES " + levelRows);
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
