// What the benchmarks that run servers as processes share: enough file
// descriptors for thousands of client links, and the measuring window.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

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

// User and system CPU time of a process so far, in microseconds
// (/proc/<pid>/stat); 0 when unknown.
inline double cpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace bench
