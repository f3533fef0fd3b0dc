// The API server's tenant commands on the push server follow what sys_saas
// says now: disabled tenants are not served again, gone ones are unknown.
#include <gtest/gtest.h>

#include "PushRig.h"
#include "TenantCacheCommands.h"

namespace e2e {
namespace push {
namespace {

TEST(PushTenantReload, DisabledTenantsAreNotServedAgainAndGoneOnesAreUnknown) {
  PushRig rig;
  wextest::TestDatabase disabled("pten", true);
  addDisabledTenant(rig.system, "T3", disabled);
  rig.start();
  auto api = rig.api();
  expectTenantCommandsFollowSysSaas(rig, disabled, *api);
}

}  // namespace
}  // namespace push
}  // namespace e2e
