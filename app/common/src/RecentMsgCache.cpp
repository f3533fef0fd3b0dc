/*
 * Supplies the timing, argument check and rate-limited logging that a cache of recent messages
 * needs, with one environment variable driving both the sweep period and the sweep age.
 */
#include "common/RecentMsgCache.h"

#include <chrono>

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
  // Rounded down to whole seconds but at least 1: 2500 ms gives 2, 300 ms gives 1, not 0.
  return ms < 1000 ? 1 : static_cast<int64_t>(ms / 1000);
}

boost::asio::io_context& recentMsgSweepService() { return WexUtils::Utils::instance().ioService(); }

bool refusedMsgCacheStore(const std::string& msgId, const void* record) {
  if (!msgId.empty() && record) return false;
  WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "SetMsgDataCache: msgID.empty() or !msgData");
  return true;
}

void MsgCacheBudgetLog::dropped(std::size_t records, std::size_t budget) {
  constexpr int64_t kReportPeriodMs = 60000;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  std::size_t told = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unreported_ += records;
    // Drops of 5, 3 and 4 records at 0, 20 and 70 seconds are logged as 5, then 7; reported_ lets
    // the first through.
    if (reported_ && now - lastReportMs_ < kReportPeriodMs) return;
    reported_ = true;
    lastReportMs_ = now;
    told = unreported_;
    unreported_ = 0;
  }
  // Logged after the lock is released, so other droppers don't wait on the log.
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN, "RecentMsgCache: at its budget of %1% bytes; %2% of the oldest records dropped since the last report",
      budget, told);
}

}  // namespace WexCommon
}  // namespace TorvikServer
