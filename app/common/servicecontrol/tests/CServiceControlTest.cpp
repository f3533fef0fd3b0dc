/*
 * Exercises CServiceControl against real service processes, started from a test program whose
 * options make it hang, creep or ignore a stop. Each test gets its own service folder in a
 * temporary directory, installs what it needs through the fixture, and then checks both the result
 * of the class and the state reported by the service layer. Several tests also measure elapsed
 * time, since the limits on waiting are part of what is checked.
 */
#include "common/CServiceControl.h"

#include <chrono>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "core/Wait.h"
#include "support/ServiceCleanup.h"

using namespace TorvikServer::WexService;

namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot upset the limits the tests compare
// with.
long long msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

class CServiceControlTest : public ::testing::Test {
 protected:
  CServiceControlTest() : sc_(tmp_.path() + "/services") {}
  // The destructor body runs before the members are destroyed, so sc_ and its folder are still
  // there for the cleanup.
  ~CServiceControlTest() override { wextest::killServiceProcesses(sc_); }

  void install(const std::string& name, const std::string& options = "",
               std::vector<std::string> dependencies = {}) {
    ServiceConfig c;
    c.name = name;
    // The program path is quoted because it may contain spaces; the names and options used here
    // need no quoting.
    c.commandLine = ServiceControl::quoteArgument(TEST_SERVICE_PATH) + " --name " + name +
                    (options.empty() ? "" : " " + options);
    c.dependencies = std::move(dependencies);
    uint32_t e = 0;
    // In a helper, a failed ASSERT returns only from the helper; the test itself goes on with the
    // failure recorded.
    ASSERT_TRUE(sc_.createService(c, "", e)) << e;
  }

  ServiceStatus status(const std::string& name) {
    ServiceStatus s;
    uint32_t e = 0;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(sc_.queryStatus(name, s, e)) << name << " " << e;
    return s;
  }

  void startAndWaitRunning(const std::string& name) {
    uint32_t e = 0;
    ASSERT_TRUE(sc_.startService(name, e)) << e;
    // A start returns before the service has to be running, so the state is polled.
    ASSERT_TRUE(wextest::waitUntil([&] { return status(name).currentState == kServiceRunning; }));
  }

  // Waits that would otherwise poll for a second at least.
  static ServiceWaitLimits quick() {
    ServiceWaitLimits limits;
    limits.minSleepMs = 20;
    return limits;
  }

  // Declared before sc_, whose constructor argument uses its path; members are built in this
  // order.
  wextest::TempDir tmp_{"cservicecontrol"};
  ServiceControl sc_;
};

TEST_F(CServiceControlTest, OpenNamesWhyAServiceCannotBeOpened) {
  CServiceControl service(sc_);
  std::string text;
  EXPECT_FALSE(service.Open("Nobody", kServiceAllAccess, text));
  EXPECT_EQ("得到服务Nobody的句柄失败!原因:服务不存在。", text);
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, service.lastError());
  EXPECT_FALSE(service.IsOpen());
  // The slash makes the name invalid, which must give a different reason than a valid name that is
  // not installed.
  EXPECT_FALSE(service.Open("a/b", kServiceAllAccess, text));
  EXPECT_EQ("得到服务a/b的句柄失败!原因:服务名无效。", text);

  // Nothing works on a service that is not open.
  ServiceStatus s;
  EXPECT_FALSE(service.QueryStatus(s));
  EXPECT_FALSE(service.StartWithWait());
  EXPECT_FALSE(service.StopWithWait());
  EXPECT_FALSE(service.StopDependents());

  install("There");
  // Installed as "There" and opened as "there": names match without regard to case.
  ASSERT_TRUE(service.Open("there", kServiceAllAccess, text));
  EXPECT_TRUE(service.IsOpen());
  ASSERT_TRUE(service.QueryStatus(s));
  EXPECT_EQ(uint32_t{kServiceStopped}, s.currentState);
  service.CloseHandles();
  EXPECT_FALSE(service.QueryStatus(s));
}

TEST_F(CServiceControlTest, StartWithWaitSendsNoStartToARunningServiceAndStartsAStoppedOne) {
  install("Runner");
  CServiceControl service(sc_);
  ASSERT_TRUE(service.Open("Runner", kServiceAllAccess));
  ASSERT_TRUE(service.StartWithWait());
  const ServiceStatus first = status("Runner");
  EXPECT_EQ(uint32_t{kServiceRunning}, first.currentState);

  // A start sent to a running service fails in the layer, so a true result
  // with the same process means none was sent.
  ASSERT_TRUE(service.StartWithWait());
  EXPECT_EQ(first.processId, status("Runner").processId);

  service.setWaitLimits(quick());
  ASSERT_TRUE(service.StopWithWait());
  EXPECT_EQ(uint32_t{kServiceStopped}, status("Runner").currentState);
  // Stopping a stopped service is done at once.
  const auto t = Clock::now();
  ASSERT_TRUE(service.StopWithWait());
  EXPECT_LT(msSince(t), 1000);
}

TEST_F(CServiceControlTest, AStartThatMakesNoProgressIsGivenUpAfterTheFirstSleep) {
  install("Stuck", "--pending");
  CServiceControl service(sc_);
  ASSERT_TRUE(service.Open("Stuck", kServiceAllAccess));
  const auto t = Clock::now();
  EXPECT_FALSE(service.StartWithWait());
  // One sleep of at least a second (a tenth of a hint of 0, raised), then
  // the hint has long passed.
  EXPECT_GE(msSince(t), 1000);
  EXPECT_LT(msSince(t), 5000);
  // Giving up on the wait does not stop the service, which still reports its pending start.
  EXPECT_EQ(uint32_t{kServiceStartPending}, status("Stuck").currentState);
}

TEST_F(CServiceControlTest, AStartThatKeepsReportingProgressEndsAtTheStartLimit) {
  install("Creeping", "--progress");
  CServiceControl service(sc_);
  ServiceWaitLimits limits;
  // Long enough for the program to report its first progress.
  limits.minSleepMs = 200;
  // The service keeps making progress, so only this overall limit can end the wait. The upper
  // bound below is loose, to allow for slow machines.
  limits.startLimitMs = 1500;
  service.setWaitLimits(limits);
  ASSERT_TRUE(service.Open("Creeping", kServiceAllAccess));
  const auto t = Clock::now();
  EXPECT_FALSE(service.StartWithWait());
  EXPECT_GE(msSince(t), 1500);
  EXPECT_LT(msSince(t), 10000);
}

TEST_F(CServiceControlTest, AStopStillPendingAtTheLimitIsFalse) {
  install("Deaf", "--ignore-stop");
  startAndWaitRunning("Deaf");
  CServiceControl service(sc_);
  ServiceWaitLimits limits = quick();
  limits.stopLimitMs = 600;
  service.setWaitLimits(limits);
  ASSERT_TRUE(service.Open("Deaf", kServiceAllAccess));
  const auto t = Clock::now();
  EXPECT_FALSE(service.StopWithWait());
  EXPECT_GE(msSince(t), 600);
  // The false result must come from the limit and not from a lost service, so the service has to
  // be running still.
  EXPECT_EQ(uint32_t{kServiceRunning}, status("Deaf").currentState);
}

TEST_F(CServiceControlTest, DependentsAreStoppedFirst) {
  install("Base");
  install("Middle", "", {"Base"});
  install("Top", "", {"Middle"});
  install("Other");
  uint32_t e = 0;
  // Starting Top alone must bring up Middle and Base through the dependencies; Other stays
  // stopped.
  ASSERT_TRUE(sc_.startService("Top", e)) << e;
  for (const char* name : {"Base", "Middle", "Top"})
    ASSERT_TRUE(wextest::waitUntil([&] { return status(name).currentState == kServiceRunning; }))
        << name;
  std::vector<std::string> dependents;
  ASSERT_TRUE(sc_.activeDependents("base", dependents, e));
  // Only direct dependents are listed: Top depends on Middle, so it does not appear for Base. The
  // lower-case name must match as well.
  EXPECT_EQ(std::vector<std::string>{"Middle"}, dependents);

  // The layer refuses to stop a service whose dependents run, so the stop
  // succeeds only when Top and Middle went first.
  CServiceControl base(sc_);
  base.setWaitLimits(quick());
  ASSERT_TRUE(base.Open("Base", kServiceAllAccess));
  ASSERT_TRUE(base.StopWithWait());
  for (const char* name : {"Base", "Middle", "Top"})
    EXPECT_EQ(uint32_t{kServiceStopped}, status(name).currentState) << name;
  ASSERT_TRUE(sc_.activeDependents("Base", dependents, e));
  EXPECT_TRUE(dependents.empty());

  CServiceControl other(sc_);
  ASSERT_TRUE(other.Open("Other", kServiceAllAccess));
  // Having no dependents counts as success, unlike asking about a service that does not exist.
  EXPECT_TRUE(other.StopDependents());
  EXPECT_FALSE(sc_.activeDependents("Absent", dependents, e));
  EXPECT_EQ(uint32_t{kErrorServiceDoesNotExist}, e);
}

TEST_F(CServiceControlTest, WaitsPollAGivenNumberOfTimes) {
  install("Idle");
  CServiceControl service(sc_);
  uint32_t e = 0;
  // Nothing is open yet, so every query fails. The fourth argument decides what that means: true
  // ends the wait with QueryFailed, false keeps polling until the count runs out.
  EXPECT_EQ(CServiceControl::WaitEnd::QueryFailed,
            service.WaitForState(kServiceRunning, 3, 1, true, e));
  EXPECT_EQ(CServiceControl::WaitEnd::TimedOut,
            service.WaitForState(kServiceRunning, 3, 1, false, e));
  ASSERT_TRUE(service.Open("Idle", kServiceAllAccess));
  // The service is stopped already, so a single poll is enough.
  EXPECT_EQ(CServiceControl::WaitEnd::Reached,
            service.WaitForState(kServiceStopped, 1, 1, true, e));
  int polls = 0;
  EXPECT_EQ(CServiceControl::WaitEnd::TimedOut,
            service.WaitWhile([&](uint32_t) { return ++polls > 0; }, 4, 1, true, e));
  EXPECT_EQ(4, polls);
  // SendStart does not wait for the running state, so the wait below follows the service until it
  // leaves start pending.
  ASSERT_TRUE(service.SendStart());
  EXPECT_EQ(CServiceControl::WaitEnd::Reached,
            service.WaitWhile([](uint32_t s) { return s == kServiceStartPending; },
                              CServiceControl::kNoPollLimit, 5, true, e));
  ServiceStatus s;
  ASSERT_TRUE(service.QueryStatus(s));
  // Leaving the pending state could also mean a failed start, so the final state is checked
  // separately.
  EXPECT_EQ(uint32_t{kServiceRunning}, s.currentState);
}

}  // namespace
