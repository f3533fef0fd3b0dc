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
    const char* reload = std::getenv("WEX_TEST_RELOAD_MS");
    const long long ms = reload ? std::atoll(reload) : 0;
    if (ms > 0) periods.reload = std::chrono::milliseconds(ms);
  }
};

State& state() {
  static State s;
  return s;
}

}  // namespace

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
    clock = state().clock;
  }
  return clock ? clock() : WexUtils::Utils::instance().DateTimeSeconds();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
