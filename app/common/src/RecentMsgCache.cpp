#include "common/RecentMsgCache.h"

#include "common/ServerImpl.h"
#include "wexutils/Utils.h"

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

boost::asio::io_context& recentMsgSweepService() { return WexUtils::Utils::instance().ioService(); }

bool refusedMsgCacheStore(const std::string& msgId, const void* record) {
  if (!msgId.empty() && record) return false;
  WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "SetMsgDataCache: msgID.empty() or !msgData");
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
