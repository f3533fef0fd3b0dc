// The API server's tenant commands on the file server follow what sys_saas
// says now: disabled tenants are not served again, gone ones are unknown.
#include <gtest/gtest.h>

#include "FileServerRig.h"
#include "TenantCacheCommands.h"

namespace e2e {
namespace files {
namespace {

TEST(FileTenantReload, DisabledTenantsAreNotServedAgainAndGoneOnesAreUnknown) {
  FileServerRig rig;
  wextest::TestDatabase disabled("ften", true);
  addDisabledTenant(rig.system, "T3", disabled);
  ASSERT_TRUE(rig.start()) << rig.report();
  auto api = rig.link("10", "ApiE2E");
  ASSERT_TRUE(api);
  expectTenantCommandsFollowSysSaas(rig, disabled, *api);
}

}  // namespace
}  // namespace files
}  // namespace e2e
