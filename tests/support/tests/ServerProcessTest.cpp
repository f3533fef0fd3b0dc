#include "net/ServerProcess.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "core/Wait.h"

namespace wextest {
namespace {

// Alive and not a zombie: an orphan is reaped by whoever adopts it.
bool processRuns(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(ServerProcessTest, TheServerEndsWithTheTestProcessWhateverEndsIt) {
  TempDir dir("serverprocess");
  int report[2];
  ASSERT_EQ(0, ::pipe(report));
  // A test process of its own (this one has no other thread yet, so the
  // fork may go on without exec), killed as ctest's time-out kills a test:
  // no destructor runs.
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    ::close(report[0]);
    ServerProcess server({"/bin/sleep", "600"}, dir.file("sleep"));
    const pid_t pid = server.pid();
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t server = 0;
  const bool reported = ::read(report[0], &server, sizeof server) == sizeof server;
  ::close(report[0]);
  ASSERT_TRUE(reported);
  EXPECT_TRUE(processRuns(server));
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  EXPECT_TRUE(waitUntil([&] { return !processRuns(server); }));
}

}  // namespace
}  // namespace wextest
