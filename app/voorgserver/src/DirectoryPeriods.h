// The periods of the directory cache and the clock that judges the age of
// cached user fields, in one place so tests can shorten them. Production
// code never calls the setters; the defaults are the production values.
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
};

void setDirectoryPeriods(const DirectoryPeriods& periods);
DirectoryPeriods directoryPeriods();

// Seconds since 1970. An empty clock restores the system clock.
using DirectoryClock = std::function<int64_t()>;
void setDirectoryClock(DirectoryClock clock);
int64_t directoryNowSeconds();

}  // namespace VOOrgServer
}  // namespace TorvikServer
