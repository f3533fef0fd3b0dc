// How the processes a test starts end: every one of them gets SIGTERM and,
// if it has not ended after a short grace, SIGKILL, whether the test stops
// it or the test itself ends (returns, crashes, is killed by ctest's
// time-out). A server that hangs, ignores SIGTERM or is stopped never
// outlives its test.
//
// The test's own end is watched by a reaper: a small process forked once
// per test process, which holds the read end of a pipe only the test
// writes to. The children enrol themselves through it before they exec;
// when the test is gone the pipe ends, and the reaper ends the children
// the test left. The kernel's death signal (SIGTERM) reaches them first.
//
//   ChildReaper::prepare();                       // in the test, before fork()
//   pid = fork(); if (pid == 0) { ChildReaper::enrolInChild(parent); exec...; }
//   ...
//   int status = endProcess(pid, std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>

namespace wextest {

// How long a process has after SIGTERM before SIGKILL, when the test is gone.
constexpr std::chrono::milliseconds kChildEndGrace{5000};

class ChildReaper {
 public:
  // In the test process, before a fork: starts the reaper on first use.
  static void prepare();
  // In the forked child, before exec (async-signal-safe only): the child
  // gets SIGTERM when the test ends, and the reaper SIGKILL after the
  // grace; a child whose test is already gone ends at once.
  static void enrolInChild(pid_t testPid);
  // In the test, once its child was reaped: the reaper forgets it.
  static void reaped(pid_t pid);
  // The reaper's pid; -1 before prepare.
  static pid_t reaperPid();
};

// Ends a process the test started: SIGTERM, up to grace for it to end,
// then SIGKILL. A child of the test is reaped (and its wait status
// returned in status); another one (an adopted server) is waited for until
// it is gone. False when it had to be killed.
bool endProcess(pid_t pid, std::chrono::milliseconds grace, int* status = nullptr);
// SIGKILL, then the same wait.
void killProcess(pid_t pid, int* status = nullptr);
// True while the process runs: not gone, and no zombie waiting for
// whoever adopted it.
bool processRuns(pid_t pid);
// Reaps the child when it has ended (blocking: until it ends); true then,
// with its wait status.
bool reapChild(pid_t pid, bool block, int* status = nullptr);

}  // namespace wextest
