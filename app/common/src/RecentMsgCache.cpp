#include "common/RecentMsgCache.h"

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace WexCommon {

std::chrono::milliseconds recentMsgSweepPeriod() {
  const long long ms = testPeriodMillis("WEX_TEST_MSG_CACHE_SWEEP_MS");
  return ms > 0 ? std::chrono::milliseconds(ms) : std::chrono::seconds(3600);
}

int64_t recentMsgSweepAgeSeconds() {
  const long long ms = testPeriodMillis("WEX_TEST_MSG_CACHE_SWEEP_MS");
  if (ms <= 0) return 3600;
  return ms < 1000 ? 1 : static_cast<int64_t>(ms / 1000);
}

}  // namespace WexCommon
}  // namespace TorvikServer
