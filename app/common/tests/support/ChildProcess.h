// Runs a program of the build as a child process for the framework's tests:
// its standard output and error go to files, and the tests wait on its exit
// or on what it wrote.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/ChildEnvironment.h"
#include "process/ChildReaper.h"
#include "core/TempDir.h"
#include "core/Wait.h"

namespace wextest {

class ChildProcess {
 public:
  // env entries "NAME=value" are added to (or replace in) the environment.
  ChildProcess(const std::vector<std::string>& argv, const std::string& outputPrefix,
               const std::vector<std::string>& env = {})
      : out_(outputPrefix + ".out"), err_(outputPrefix + ".err") {
    const ChildEnvironment child(argv, env);
    const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_ = ::fork();
    if (pid_ == 0) {
      child.endWithTest();
      ::setpgid(0, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      ::execve(child.args()[0], child.args(), child.envp());
      ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exited_) wextest::killProcess(pid_);
  }

  int pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The wait status, or -1 when it did not end in time.
  int wait(int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!exited_) {
      if (reapChild(pid_, false, &status_)) {
        exited_ = true;
        break;
      }
      if (std::chrono::steady_clock::now() >= end) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
  }

  // The exit code, or -1 when it ended by a signal or did not end.
  int exitCode(int ms = 20000) {
    const int s = wait(ms);
    if (s < 0 || !WIFEXITED(s)) return -1;
    return WEXITSTATUS(s);
  }

  std::string out() const { return readFile(out_); }
  std::string err() const { return readFile(err_); }

 private:
  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool exited_ = false;
};

// Runs to the end, waiting at most timeoutMs; the exit code (-1 on a
// signal or time-out).
inline int runProgram(const std::vector<std::string>& argv, const std::string& outputPrefix,
                      const std::vector<std::string>& env = {}, std::string* out = nullptr,
                      std::string* err = nullptr, int timeoutMs = 20000) {
  ChildProcess p(argv, outputPrefix, env);
  const int code = p.exitCode(timeoutMs);
  if (out) *out = p.out();
  if (err) *err = p.err();
  return code;
}

}  // namespace wextest
