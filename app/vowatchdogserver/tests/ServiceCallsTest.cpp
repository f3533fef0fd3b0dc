/*
 * Runs the three service calls against a service manager whose state lies in a temporary folder.
 * The fixture points the environment at that folder and sets the wait limits; both are
 * process-wide, so TearDown undoes them. One test covers names that were never created, the other
 * takes a real test process through start and stop, repeating each call in the state it leads to.
 */
#include "ServiceCalls.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "support/ServiceCleanup.h"

using namespace TorvikServer::VoWatchDogServer;
using namespace TorvikServer::WexService;

namespace {

// The calls use the default state folder, which the environment names.
class ServiceCallsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WEX_SERVICE_STATE_DIR", sc_.stateFolder().c_str(), 1);
    ServiceWaitLimits limits;
    limits.minSleepMs = 20;
    setServiceWaitLimits(limits);
  }
  void TearDown() override {
    wextest::killServiceProcesses(sc_);
    ::unsetenv("WEX_SERVICE_STATE_DIR");
    setServiceWaitLimits(ServiceWaitLimits());
  }

  // Declared before sc_, whose path is built from it; members are initialised in declaration
  // order.
  wextest::TempDir tmp_{"servicecalls"};
  ServiceControl sc_{tmp_.path() + "/services"};
};

TEST_F(ServiceCallsTest, AnUnknownServiceIsNeitherRunningNorStartedNorStopped) {
  EXPECT_FALSE(IsServiceRunning("VoLoginServer"));
  EXPECT_FALSE(StartNamedService("VoLoginServer"));
  EXPECT_FALSE(StopNamedService("VoLoginServer"));
  EXPECT_FALSE(IsServiceRunning(""));
}

TEST_F(ServiceCallsTest, StartsAndStopsAnInstalledService) {
  ServiceConfig c;
  c.name = "VoLoginServer";
  c.commandLine = ServiceControl::quoteArgument(TEST_SERVICE_PATH) + " --name VoLoginServer";
  uint32_t e = 0;
  // The service is created through sc_, while the calls below find it only through the environment
  // variable.
  ASSERT_TRUE(sc_.createService(c, "", e)) << e;
  EXPECT_FALSE(IsServiceRunning("VoLoginServer"));
  EXPECT_TRUE(StopNamedService("VoLoginServer")) << "already stopped";
  ASSERT_TRUE(StartNamedService("VoLoginServer"));
  EXPECT_TRUE(IsServiceRunning("VoLoginServer"));
  EXPECT_TRUE(StartNamedService("VoLoginServer")) << "already running";
  ASSERT_TRUE(StopNamedService("VoLoginServer"));
  EXPECT_FALSE(IsServiceRunning("VoLoginServer"));
}

}  // namespace
