#include "StartServer.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "ServiceTable.h"

using TorvikServer::VoWatchDogServer::RestartCheck;
using TorvikServer::VoWatchDogServer::ServiceTable;

namespace {

class RestartCheckTest : public ::testing::Test {
 protected:
  void SetUp() override { table().reset(); }
  void TearDown() override { table().reset(); }
  static ServiceTable& table() { return ServiceTable::instance(); }

  // The services the check starts, given those that run.
  std::vector<std::string> check(const std::set<std::string>& running) {
    std::vector<std::string> started;
    RestartCheck(
        table(), [&](const std::string& name) { return running.count(name) != 0; },
        [&](const std::string& name) {
          started.push_back(name);
          return false;
        });
    return started;
  }
};

TEST_F(RestartCheckTest, StartsOnlyStoppedServicesListedTrueAmongTheEleven) {
  table().setInstallState({{"VoLoginServer", "true"},
                           {"VoOrgServer", "true"},
                           {"VoGroupServer", "false"},
                           {"VoPushServer", "TRUE"},
                           {"VoFileServer", "true "},
                           {"VoStatusServer", ""},
                           {"VoMadeUpServer", "true"},
                           {"", "true"},
                           {"VoWexZoo", "true"}});
  EXPECT_EQ((std::vector<std::string>{"VoLoginServer", "VoOrgServer", "VoWexZoo"}), check({}));
  EXPECT_EQ(std::vector<std::string>{"VoOrgServer"}, check({"VoLoginServer", "VoWexZoo"}));
  // A failed start is tried again on the next check.
  EXPECT_EQ(std::vector<std::string>{"VoOrgServer"}, check({"VoLoginServer", "VoWexZoo"}));
}

TEST_F(RestartCheckTest, LeavesServicesStoppedByCommandAlone) {
  table().setInstallState({{"VoLoginServer", "true"}, {"VoOrgServer", "true"}});
  table().setStoppedByCommand("VoLoginServer", true);
  EXPECT_EQ(std::vector<std::string>{"VoOrgServer"}, check({}));
  table().setStoppedByCommand("VoLoginServer", false);
  EXPECT_EQ((std::vector<std::string>{"VoLoginServer", "VoOrgServer"}), check({}));
}

TEST_F(RestartCheckTest, NothingListedNothingStarted) {
  EXPECT_TRUE(check({}).empty());
}

}  // namespace
