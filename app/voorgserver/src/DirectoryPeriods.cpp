/*
 * Keeps one process-wide set of periods and an optional replacement clock behind a single mutex.
 * The state is built on first use, which is when the environment is read; setters and getters then
 * copy values in and out under the lock.
 */
#include "DirectoryPeriods.h"

#include <cstdlib>
#include <mutex>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

struct State {
  std::mutex mutex;
  DirectoryPeriods periods;
  DirectoryClock clock;
  State() {
    if (const long long ms = envMillis("WEX_TEST_RELOAD_MS")) periods.reload = std::chrono::milliseconds(ms);
    if (const long long ms = envMillis("WEX_TEST_MAINTAIN_MS")) periods.maintain = std::chrono::milliseconds(ms);
    if (const long long s = envMillis("WEX_TEST_SCAN_CODE_MAX_AGE_S")) periods.scanCodeMaxAge = std::chrono::seconds(s);
  }
  // Zero means the default stays: unset, non-numeric, zero and negative text all end there, while
  // "1500ms" gives 1500.
  static long long envMillis(const char* name) {
    const char* text = std::getenv(name);
    const long long ms = text ? std::atoll(text) : 0;
    return ms > 0 ? ms : 0;
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// Replaces every period at once, environment values included; to change one, start from
// directoryPeriods().
void setDirectoryPeriods(const DirectoryPeriods& periods) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().periods = periods;
}

DirectoryPeriods directoryPeriods() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().periods;
}

void setDirectoryClock(DirectoryClock clock) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().clock = std::move(clock);
}

int64_t directoryNowSeconds() {
  DirectoryClock clock;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    // Copied so the clock runs after the lock is released; one that calls back into these
    // functions would otherwise lock the mutex twice.
    clock = state().clock;
  }
  return clock ? clock() : WexUtils::Utils::instance().DateTimeSeconds();
}

int64_t directoryNowMicros() {
  DirectoryClock clock;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    clock = state().clock;
  }
  return clock ? clock() * 1000000 : WexUtils::Utils::instance().DateTimeMsecs();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
