#include "StartServer.h"

#include <stdlib.h>

#include <chrono>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "ServiceTable.h"

using TorvikServer::VoWatchDogServer::RestartCheck;
using TorvikServer::VoWatchDogServer::ServiceTable;
using TorvikServer::VoWatchDogServer::StartServer;
using TorvikServer::VoWatchDogServer::WatchClock;
using std::chrono::milliseconds;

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

// A stop by command (945) lands while the check looks at the service: it
// marks the service and stops it, so the check sees it stopped and must
// not start it again.
TEST_F(RestartCheckTest, AStopByCommandLandingDuringTheCheckIsNotUndone) {
  table().setInstallState({{"VoLoginServer", "true"}});
  std::vector<std::string> started;
  RestartCheck(
      table(),
      [&](const std::string& name) {
        table().setStoppedByCommand(name, true);
        return false;
      },
      [&](const std::string& name) {
        started.push_back(name);
        return true;
      });
  EXPECT_TRUE(started.empty());
}

TEST_F(RestartCheckTest, NothingListedNothingStarted) {
  EXPECT_TRUE(check({}).empty());
}

// The timer on a clock the test moves: the production rhythm of minutes,
// run in milliseconds.
class WatchRhythmTest : public ::testing::Test {
 protected:
  void SetUp() override { WatchClock::setManual(true); }
  void TearDown() override { WatchClock::setManual(false); }

  // Moves the clock to t (since the test began) and runs the timer until
  // the checks number n, and a little longer, so a check that falls due
  // too early shows as well.
  void at(milliseconds t, std::size_t n) {
    WatchClock::advance(t - now_);
    now_ = t;
    const auto begun = std::chrono::steady_clock::now();
    for (;;) {
      const auto spent = std::chrono::steady_clock::now() - begun;
      if ((checks_.size() >= n && spent >= milliseconds(20)) || spent >= std::chrono::seconds(10)) return;
      io_.restart();
      io_.run_for(milliseconds(2));
    }
  }
  // Each check records the clock.
  std::function<void()> recorder() {
    return [this] {
      checks_.push_back(std::chrono::duration_cast<milliseconds>(WatchClock::now().time_since_epoch()));
    };
  }

  boost::asio::io_context io_;
  milliseconds now_{0};
  std::vector<milliseconds> checks_;
};

TEST_F(WatchRhythmTest, FirstCheckTwentySecondsAfterStartThenEveryForty) {
  ASSERT_EQ(milliseconds(20000), StartServer::period());
  StartServer timer(io_, recorder());
  timer.ArmWatchTimer();
  const struct {
    milliseconds t;
    std::vector<milliseconds> checks;
  } steps[] = {
      {milliseconds(19999), {}},
      {milliseconds(20000), {milliseconds(20000)}},
      {milliseconds(40000), {milliseconds(20000)}},
      {milliseconds(59999), {milliseconds(20000)}},
      {milliseconds(60000), {milliseconds(20000), milliseconds(60000)}},
      {milliseconds(80000), {milliseconds(20000), milliseconds(60000)}},
      {milliseconds(100000), {milliseconds(20000), milliseconds(60000), milliseconds(100000)}},
  };
  for (const auto& step : steps) {
    at(step.t, step.checks.size());
    EXPECT_EQ(step.checks, checks_) << step.t.count() << " ms";
  }
  // A stopping server cancels the timer: no check follows.
  timer.cancel();
  at(milliseconds(1000000), 3);
  EXPECT_EQ(3u, checks_.size());
}

TEST(WatchPeriod, ShortenedOnlyByAPositiveWholeNumber) {
  const struct {
    const char* value;
    long long ms;
  } cases[] = {{"150", 150}, {"", 20000}, {"0", 20000}, {"-5", 20000}, {"12a", 20000}};
  for (const auto& c : cases) {
    ::setenv("WEX_TEST_WATCHDOG_TIMER_MS", c.value, 1);
    EXPECT_EQ(milliseconds(c.ms), StartServer::period()) << c.value;
  }
  ::unsetenv("WEX_TEST_WATCHDOG_TIMER_MS");
}

}  // namespace
