// A test process of its own, forked without exec (the caller has no other
// thread yet), that starts something and then dies as ctest's time-out
// kills a test: SIGKILL, no destructor runs.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace wextest {

// The pid start returned in the test that died; -1 when it gave none.
inline pid_t startInATestThatDies(const std::function<pid_t()>& start) {
  int report[2];
  if (::pipe(report) != 0) return -1;
  const pid_t test = ::fork();
  if (test < 0) return -1;
  if (test == 0) {
    ::close(report[0]);
    pid_t pid = -1;
    try {
      pid = start();
    } catch (...) {
    }
    if (::write(report[1], &pid, sizeof pid) != sizeof pid) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t pid = -1;
  if (::read(report[0], &pid, sizeof pid) != sizeof pid) pid = -1;
  ::close(report[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  return pid;
}

}  // namespace wextest
