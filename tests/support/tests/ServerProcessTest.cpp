/*
 * Checks that a ServerProcess child does not outlive the test process that started it: a forked
 * test starts a sleep, is killed, and its pid must stop running.
 */
#include "net/ServerProcess.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DyingTest.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "process/ChildReaper.h"

namespace wextest {
namespace {

// The test process dies (ctest's time-out): the server goes too.
TEST(ServerProcessTest, TheServerEndsWithTheTestProcessWhateverEndsIt) {
  TempDir dir("serverprocess");
  // Declared out here so that the object outlives the lambda in the forked test.
  std::unique_ptr<ServerProcess> server;
  const pid_t pid = startInATestThatDies([&] {
    server = std::make_unique<ServerProcess>(std::vector<std::string>{"/bin/sleep", "600"}, dir.file("sleep"));
    return server->pid();
  });
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(waitUntil([&] { return !processRuns(pid); }));
}

}  // namespace
}  // namespace wextest
