#include "DirectoryPeriods.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

TEST(DirectoryPeriods, ProcessesTakeTheReloadPeriodFromTheirEnvironment) {
  // Read once, at the first use in the process.
  ::setenv("WEX_TEST_RELOAD_MS", "250", 1);
  EXPECT_EQ(std::chrono::milliseconds(250), directoryPeriods().reload);
  EXPECT_EQ(std::chrono::seconds(300), directoryPeriods().baseInfoMaxAge);
  setDirectoryPeriods(DirectoryPeriods());
  EXPECT_EQ(std::chrono::hours(6), directoryPeriods().reload);
}

TEST(DirectoryPeriods, TheClockCanBeReplaced) {
  setDirectoryClock([] { return int64_t{42}; });
  EXPECT_EQ(42, directoryNowSeconds());
  setDirectoryClock(nullptr);
  EXPECT_GT(directoryNowSeconds(), 1600000000);
}

}  // namespace
