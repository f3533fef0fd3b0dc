// The periods of the directory cache and the clock that judges the age of
// cached user fields and scan codes and stamps login records, in one place
// so tests can shorten them. Production code never calls the setters; the
// defaults are the production values.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace TorvikServer {
namespace VOOrgServer {

struct DirectoryPeriods {
  // The whole reload of system data, tenant databases and directories. A
  // process started with WEX_TEST_RELOAD_MS in its environment takes that
  // many milliseconds instead.
  std::chrono::milliseconds reload{std::chrono::hours(6)};
  // How long a cached record of user fields may be reused.
  std::chrono::seconds baseInfoMaxAge{300};
  // The maintenance timer that sweeps old scan and SMS codes (WEX_TEST_MAINTAIN_MS
  // in a process's environment shortens it).
  std::chrono::milliseconds maintain{std::chrono::seconds(120)};
  // A scan code older than this is refused and swept
  // (WEX_TEST_SCAN_CODE_MAX_AGE_S, whole seconds, in a process's environment).
  std::chrono::seconds scanCodeMaxAge{120};
};

void setDirectoryPeriods(const DirectoryPeriods& periods);
DirectoryPeriods directoryPeriods();

// Seconds since 1970. An empty clock restores the system clock.
using DirectoryClock = std::function<int64_t()>;
void setDirectoryClock(DirectoryClock clock);
int64_t directoryNowSeconds();
// Microseconds since 1970: the clock's seconds scaled when a clock is set,
// else the system's microseconds.
int64_t directoryNowMicros();

}  // namespace VOOrgServer
}  // namespace TorvikServer
