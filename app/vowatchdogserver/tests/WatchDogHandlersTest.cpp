#include "WatchDogHandlers.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "ServiceTable.h"
#include "core/TempDir.h"

using namespace TorvikServer::VoWatchDogServer;

namespace {

// No service is installed in the state folder: every start and stop fails.
class StartOrStopServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("WEX_SERVICE_STATE_DIR", (tmp_.path() + "/services").c_str(), 1);
    table().reset();
    table().setInstallState({{"VoLoginServer", "true"}, {"VoOrgServer", "false"},
                             {"VoMadeUpServer", "true"}});
  }
  void TearDown() override {
    table().reset();
    ::unsetenv("WEX_SERVICE_STATE_DIR");
  }
  static ServiceTable& table() { return ServiceTable::instance(); }

  wextest::TempDir tmp_{"startorstop"};
};

TEST_F(StartOrStopServiceTest, TheIntentIsKeptWhateverTheOutcome) {
  // A stop that fails answers "1"; the mark is set all the same.
  EXPECT_EQ("1", StartOrStopServiceHandler::StartOrStopService("VoLoginServer", "0"));
  EXPECT_EQ("true", table().stoppedByCommand("VoLoginServer"));
  // A start that fails clears the mark all the same: the timer tries again.
  EXPECT_EQ("2", StartOrStopServiceHandler::StartOrStopService("VoLoginServer", "1"));
  EXPECT_EQ("false", table().stoppedByCommand("VoLoginServer"));
}

TEST_F(StartOrStopServiceTest, OtherRequestsChangeNothing) {
  table().setStoppedByCommand("VoLoginServer", true);
  for (const char* status : {"2", "", "01", " 1"})
    EXPECT_EQ("", StartOrStopServiceHandler::StartOrStopService("VoLoginServer", status)) << status;
  EXPECT_EQ("true", table().stoppedByCommand("VoLoginServer"));
  EXPECT_EQ("0", StartOrStopServiceHandler::StartOrStopService("VoOrgServer", "0")) << "not installed";
  EXPECT_EQ("false", table().stoppedByCommand("VoOrgServer"));
  EXPECT_EQ("0", StartOrStopServiceHandler::StartOrStopService("VoMadeUpServer", "1"));
  EXPECT_EQ("0", StartOrStopServiceHandler::StartOrStopService("VoPushServer", "1")) << "not listed";
  EXPECT_EQ("false", table().stoppedByCommand("VoPushServer"));
}

}  // namespace
