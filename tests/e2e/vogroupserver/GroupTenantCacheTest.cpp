// The tenant cache commands of the API server: 1004 reloads a tenant and
// opens its database, so a tenant added after the start is served; 1005
// drops it and lets its database go.
#include <gtest/gtest.h>

#include "GroupServerRig.h"
#include "TenantCacheCommands.h"

namespace groupe2e {
namespace {

TEST(GroupTenantCacheTest, ReloadAndRemoval) {
  GroupServerRig rig;
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  auto api = rig.api();
  auto login = rig.link("2", "LoginE2E");
  uint32_t sequence = 0;
  auto command = [&](uint16_t code, const std::string& tenant) {
    api->send(frame(code, {tenant}, {}, {}, ++sequence));
    auto r = api->read();
    EXPECT_TRUE(r);
    if (r) {
      EXPECT_EQ(code, r->command_);
      EXPECT_EQ(sequence, r->sequence_);
    }
    return r ? (r->flag_ == 0 && r->params_.empty() ? std::string("ok") : r->params_.at(0)) : "<none>";
  };
  EXPECT_TRUE(wextest::waitUntil([&] { return e2e::tenantDatabaseHeld(rig.tenant); })) << "the tenant of the start is open";
  EXPECT_EQ("201", command(1004, "nobody"));
  EXPECT_EQ("201", command(1005, "nobody"));
  EXPECT_EQ("201", command(1004, ""));

  // A tenant added after the start, its database with a group.
  wextest::TestDatabase second("gten2", true);
  second.exec("INSERT INTO hs_group (GROUP_ID, GROUP_NAME) VALUES ('G2', 'Second')");
  second.exec("INSERT INTO hs_group_member (MEMBER_ID, GROUP_ID, USER_ID) VALUES ('m', 'G2', 'zed')");
  rig.system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES ('T2', 'x', " +
                  SqlQuoted(second.name()) + ", 1)");
  auto groupChanged = [&] {
    api->send(frame(1040, {"T2", "G2", "0"}, {}, {}, ++sequence));
    std::vector<RequestPtr> back;
    while (auto r = api->read()) {
      back.push_back(r);
      if (r->flag_ == 0) break;
    }
    return back;
  };
  EXPECT_EQ(1u, groupChanged().size());
  EXPECT_TRUE(none(*login, 803)) << "not served yet";
  EXPECT_EQ("ok", command(1004, "t2"));
  EXPECT_TRUE(e2e::tenantDatabaseHeld(second));
  EXPECT_EQ(1u, groupChanged().size());
  auto notice = next(*login, 803);
  ASSERT_TRUE(notice);
  EXPECT_EQ("zed", header(*notice, "_userid_"));
  EXPECT_EQ("T2", header(*notice, "_ssid_"));

  // A tenant whose database does not open.
  rig.system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES "
                  "('T3', 'x', 'no_such_database_anywhere', 1)");
  EXPECT_EQ("501", command(1004, "T3"));

  EXPECT_EQ("ok", command(1005, "T2"));
  EXPECT_TRUE(wextest::waitUntil([&] { return !e2e::tenantDatabaseHeld(second); })) << "1005 lets the database go";
  EXPECT_EQ(1u, groupChanged().size());
  EXPECT_TRUE(none(*login, 803)) << "no longer served";
}

}  // namespace
}  // namespace groupe2e
