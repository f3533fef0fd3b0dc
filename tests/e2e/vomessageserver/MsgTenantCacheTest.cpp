// The tenant cache commands of the API server: 1004 reloads a tenant and
// opens its database, 1005 drops it; the database sessions show what the
// server holds.
#include <gtest/gtest.h>

#include "MessageServerRig.h"
#include "TenantCacheCommands.h"

namespace msge2e {
namespace {

// Each test runs its own server and one API link, and checks a cache command twice: by the
// answer's flag and code, and by whether the tenant's database has sessions. Tenants are added
// straight to sys_saas, so a new row stays without sessions until 1004 names it. The steps of the
// test build on each other, so their order matters.
class MsgTenantCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    try {
      rig.start();
    } catch (const std::exception& e) {
      // A fatal failure here skips the test body, so api is never used while null.
      FAIL() << e.what();
    }
    api = rig.link("10", "ApiE2E");
  }

  // The answer to one cache command.
  RequestPtr send(uint16_t command, const std::string& tenant, uint32_t sequence) {
    api->send(frame(command, {tenant}, {}, {}, sequence));
    return api->read();
  }

  // ASSERT_TRUE leaves only this helper on a null answer; the calling test goes on.
  void expectRefused(const RequestPtr& answer, uint16_t command, uint32_t sequence, const char* code) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(command, answer->command_);
    EXPECT_EQ(sequence, answer->sequence_);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{code}, answer->params_);
  }

  void expectDone(const RequestPtr& answer, uint16_t command, uint32_t sequence) {
    ASSERT_TRUE(answer);
    EXPECT_EQ(command, answer->command_);
    EXPECT_EQ(sequence, answer->sequence_);
    EXPECT_EQ(0, answer->flag_);
    EXPECT_TRUE(answer->params_.empty());
  }

  void addTenant(const std::string& id, const std::string& dbName, int status = 1) {
    rig.system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" + SqlQuoted(id) +
                    ", 'x', " + SqlQuoted(dbName) + ", " + std::to_string(status) + ")");
  }

  // Declared before api, so the link is destroyed while the rig still exists.
  MessageServerRig rig;
  std::unique_ptr<FrameClient> api;
};

TEST_F(MsgTenantCacheTest, ReloadAndRemoval) {
  EXPECT_TRUE(wextest::waitUntil([&] { return e2e::tenantDatabaseHeld(rig.tenant); })) << "the tenant of the start is open";
  expectRefused(send(1004, "nobody", 1), 1004, 1, "201");
  expectRefused(send(1005, "nobody", 2), 1005, 2, "201");
  expectRefused(send(1004, "", 3), 1004, 3, "201");

  wextest::TestDatabase second("mten2", true);
  addTenant("T2", second.name());
  EXPECT_FALSE(e2e::tenantDatabaseHeld(second));
  // The row says T2: ids match whatever their case.
  expectDone(send(1004, "t2", 4), 1004, 4);
  // Checked without waiting: the database must be open by the time 1004 is answered.
  EXPECT_TRUE(e2e::tenantDatabaseHeld(second)) << "a new tenant's database is opened";

  addTenant("T3", "no_such_database_anywhere");
  // The row exists but its database cannot be opened, hence 501 rather than 201.
  expectRefused(send(1004, "T3", 5), 1004, 5, "501");

  expectDone(send(1005, "T2", 6), 1005, 6);
  EXPECT_TRUE(wextest::waitUntil([&] { return !e2e::tenantDatabaseHeld(second); })) << "1005 closes the tenant's database";

  // A tenant disabled since: its 1004 answers 201 and lets it go.
  expectDone(send(1004, "T2", 7), 1004, 7);
  // Without sessions here, the last wait would pass at once and prove nothing.
  ASSERT_TRUE(e2e::tenantDatabaseHeld(second));
  rig.system.exec("UPDATE sys_saas SET SAAS_STATUS = 0 WHERE SAAS_ID = 'T2'");
  expectRefused(send(1004, "T2", 8), 1004, 8, "201");
  EXPECT_TRUE(wextest::waitUntil([&] { return !e2e::tenantDatabaseHeld(second); }));
}

}  // namespace
}  // namespace msge2e
