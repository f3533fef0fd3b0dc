// What the benchmarks that run servers as processes share: enough file
// descriptors for thousands of client links, and the measuring window.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>

namespace bench {

// The window of a measurement: 3 s, or WEX_BENCH_WINDOW_S seconds (to
// profile a run, say).
inline std::chrono::milliseconds window() {
  const char* s = std::getenv("WEX_BENCH_WINDOW_S");
  const int seconds = s ? std::atoi(s) : 0;
  return std::chrono::seconds(seconds > 0 ? seconds : 3);
}

// Raises the soft limit of open files to the hard one.
inline void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace bench
