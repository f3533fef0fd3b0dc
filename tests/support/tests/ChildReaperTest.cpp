#include "process/ChildReaper.h"

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "DyingTest.h"
#include "core/SlapdFixture.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/ServerProcess.h"

namespace wextest {
namespace {

// What a test starts, and how it hangs: the pid of a process that will not
// end on SIGTERM.
struct HungProcess {
  const char* what;
  std::function<pid_t(TempDir&)> start;
};

// Kept alive in the test process until it is killed.
std::unique_ptr<ServerProcess> gProgram;
std::unique_ptr<MariaDbServer> gMariaDb;
std::unique_ptr<SlapdFixture> gSlapd;

const HungProcess kHung[] = {
    {"a program that ignores SIGTERM",
     [](TempDir& dir) {
       gProgram = std::make_unique<ServerProcess>(
           std::vector<std::string>{"/bin/sh", "-c", "trap '' TERM; exec sleep 600"}, dir.file("sleep"));
       // The trap is set once the shell reads it: until then SIGTERM ends it.
       waitUntil([&] { return readFile("/proc/" + std::to_string(gProgram->pid()) + "/comm") == "sleep\n"; });
       return gProgram->pid();
     }},
    {"a MariaDB that hangs",
     [](TempDir& dir) {
       gMariaDb = std::make_unique<MariaDbServer>(dir.file("mariadb"), false);
       ::kill(gMariaDb->pid(), SIGSTOP);
       return gMariaDb->pid();
     }},
    {"a slapd that hangs",
     [](TempDir& dir) {
       gSlapd = std::make_unique<SlapdFixture>();
       // Its folder goes with the test's own, as the dying test leaves it.
       dir.write("left", gSlapd->folder());
       ::kill(gSlapd->pid(), SIGSTOP);
       return gSlapd->pid();
     }},
};

// The test that started the process dies while it hangs: the process is
// killed after the short grace all the same.
TEST(ChildReaperTest, WhatATestStartedEndsWithItEvenWhenItHangs) {
  for (const HungProcess& hung : kHung) {
    SCOPED_TRACE(hung.what);
    TempDir dir("child-reaper");
    const pid_t pid = startInATestThatDies([&] { return hung.start(dir); });
    ASSERT_GT(pid, 0) << "it did not start";
    EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }, std::chrono::seconds(30)));
    // Whatever the outcome, nothing is left behind.
    if (processRuns(pid)) ::kill(pid, SIGKILL);
    const std::string left = readFile(dir.file("left"));
    if (!left.empty()) boost::filesystem::remove_all(left);
  }
}

}  // namespace
}  // namespace wextest
