// The argument and environment vectors of a child program, built before the
// fork: between fork and exec only async-signal-safe calls are allowed.
#pragma once

#include <unistd.h>  // environ

#include <string>
#include <vector>

#include "process/ChildReaper.h"

namespace wextest {

class ChildEnvironment {
 public:
  // env entries "NAME=value" are added to (or replace in) the test's environment.
  ChildEnvironment(const std::vector<std::string>& argv, const std::vector<std::string>& env)
      : argv_(argv), parent_(::getpid()) {
    ChildReaper::prepare();
    for (char** e = environ; *e; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& add : env) {
        const std::size_t eq = add.find('=') + 1;
        replaced = replaced || entry.compare(0, eq, add, 0, eq) == 0;
      }
      if (!replaced) env_.push_back(entry);
    }
    for (const auto& add : env) env_.push_back(add);
    for (const auto& a : argv_) args_.push_back(const_cast<char*>(a.c_str()));
    args_.push_back(nullptr);
    for (auto& e : env_) envp_.push_back(const_cast<char*>(e.c_str()));
    envp_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* args() const { return args_.data(); }
  char* const* envp() const { return envp_.data(); }

  // In the forked child: the child ends with the test process, whatever
  // ends it (a crash, SIGKILL, ctest's time-out): SIGTERM at once, SIGKILL
  // after a short grace (process/ChildReaper.h); a child whose test is
  // already gone ends at once. Async-signal-safe.
  void endWithTest() const { ChildReaper::enrolInChild(parent_); }

 private:
  std::vector<std::string> argv_;
  pid_t parent_;
  std::vector<std::string> env_;
  std::vector<char*> args_;
  std::vector<char*> envp_;
};

}  // namespace wextest
