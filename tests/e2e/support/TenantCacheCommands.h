// The API server's tenant cache commands (1004, 1005) as a test sends them
// to a backend, and what the backend holds of a tenant's database.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "common/TextHelpers.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/FrameClient.h"

namespace e2e {

// The backend keeps a pool of the database open.
inline bool tenantDatabaseHeld(const wextest::TestDatabase& db) {
  return !wextest::MariaDbFixture::instance().sessionIds(db.name()).empty();
}

// The command for the tenant on the API server's link: "0" when it was
// answered as done, else the code of the refusal.
inline std::string tenantCommandCode(wextest::FrameClient& api, uint16_t command, const std::string& tenant,
                                     uint32_t sequence) {
  api.send(wextest::makeFrame(command, {tenant}, {}, {}, TorvikServer::WexNetIO::kCipherNone, sequence));
  const auto r = api.read();
  if (!r) return "no answer";
  return r->flag_ == 0 ? "0" : r->params_.empty() ? "?" : r->params_.back();
}

// A tenant row the test adds before the start, disabled.
inline void addDisabledTenant(const wextest::TestDatabase& system, const std::string& id,
                              const wextest::TestDatabase& db) {
  system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
              TorvikServer::WexCommon::SqlQuoted(id) + ", 'x', " + TorvikServer::WexCommon::SqlQuoted(db.name()) +
              ", 0)");
}

// The commands judged by what sys_saas says now, on a backend started with
// its rig's tenants T1 and T2 active and T3 (on the database disabled)
// added by addDisabledTenant: a tenant disabled before the start or since
// is not served again on its 1004, and one gone from sys_saas is unknown
// to 1005 and let go.
template <typename Rig>
void expectTenantCommandsFollowSysSaas(Rig& rig, const wextest::TestDatabase& disabled, wextest::FrameClient& api) {
  ASSERT_TRUE(wextest::waitUntil([&] { return tenantDatabaseHeld(rig.t1) && tenantDatabaseHeld(rig.t2); }))
      << "both opened at start";

  EXPECT_EQ("201", tenantCommandCode(api, 1004, "T3", 1)) << "disabled before the start";
  EXPECT_FALSE(tenantDatabaseHeld(disabled));

  rig.system.exec("UPDATE sys_saas SET SAAS_STATUS = 0 WHERE SAAS_ID = 'T2'");
  EXPECT_EQ("201", tenantCommandCode(api, 1004, "T2", 2)) << "disabled since";
  EXPECT_TRUE(wextest::waitUntil([&] { return !tenantDatabaseHeld(rig.t2); })) << "its database is let go";

  rig.system.exec("DELETE FROM sys_saas WHERE SAAS_ID = 'T1'");
  EXPECT_EQ("201", tenantCommandCode(api, 1005, "T1", 3)) << "gone from sys_saas";
  EXPECT_TRUE(wextest::waitUntil([&] { return !tenantDatabaseHeld(rig.t1); }));
}

}  // namespace e2e
