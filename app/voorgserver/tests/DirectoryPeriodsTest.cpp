/*
 * Checks the process-wide periods and clock of the directory code. Both are shared state, so each
 * test puts the defaults back at its end, and the environment variables must be set before the
 * first read.
 */
#include "DirectoryPeriods.h"

#include <cstdlib>

#include <gtest/gtest.h>

using namespace TorvikServer::VOOrgServer;

namespace {

TEST(DirectoryPeriods, ProcessesTakeTheirPeriodsFromTheirEnvironment) {
  // Read once, at the first use in the process.
  ::setenv("WEX_TEST_RELOAD_MS", "250", 1);
  ::setenv("WEX_TEST_MAINTAIN_MS", "40", 1);
  EXPECT_EQ(std::chrono::milliseconds(250), directoryPeriods().reload);
  EXPECT_EQ(std::chrono::milliseconds(40), directoryPeriods().maintain);
  EXPECT_EQ(std::chrono::seconds(300), directoryPeriods().baseInfoMaxAge);
  EXPECT_EQ(std::chrono::seconds(120), directoryPeriods().scanCodeMaxAge);
  setDirectoryPeriods(DirectoryPeriods());
  EXPECT_EQ(std::chrono::hours(6), directoryPeriods().reload);
  EXPECT_EQ(std::chrono::seconds(120), directoryPeriods().maintain);
}

TEST(DirectoryPeriods, TheClockCanBeReplaced) {
  setDirectoryClock([] { return int64_t{42}; });
  EXPECT_EQ(42, directoryNowSeconds());
  // Microseconds derive from the same replaced clock: 42 seconds give 42 * 1000000.
  EXPECT_EQ(42000000, directoryNowMicros());
  setDirectoryClock(nullptr);
  EXPECT_GT(directoryNowSeconds(), 1600000000);
  EXPECT_GT(directoryNowMicros(), int64_t{1600000000} * 1000000);
}

}  // namespace
