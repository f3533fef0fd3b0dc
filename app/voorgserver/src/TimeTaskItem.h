// One timer group of the scheduled HTTP tasks: every task of one period,
// posted one after the other once per period. The group runs on a strand of
// a main-pool I/O service, so one group never runs two periods at once while
// different groups run side by side; the pending timer wait keeps the group
// alive.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {
class NetIO;
}
namespace VOOrgServer {

// The length of one task minute. Tests shorten it with the setter (a zero
// length restores the default), test processes with the environment
// variable WEX_TEST_TIMETASK_MINUTE_MS (whole milliseconds); otherwise it
// is a minute. Read at every arming of a group's timer.
std::chrono::milliseconds timeTaskMinute();
void setTimeTaskMinute(std::chrono::milliseconds length);

// A URL as it may be logged: user-info ("user:password@") becomes "***".
std::string maskUrlUserInfo(const std::string& url);

struct TimeTaskTargetItem {
  std::string taskId;      // upper-cased
  std::string target;      // the URL, [saas_id] already replaced
  std::string targetType;  // only "http" (any case) is posted
};
using TimeTaskTargetItemPtr = std::shared_ptr<TimeTaskTargetItem>;

class TimeTaskItem : public std::enable_shared_from_this<TimeTaskItem> {
 public:
  // Periods are clamped to this range of minutes when the timer starts.
  static constexpr int32_t kMinPeriod = 3;
  static constexpr int32_t kMaxPeriod = 1080;

  explicit TimeTaskItem(boost::asio::io_context& io);
  virtual ~TimeTaskItem();
  TimeTaskItem(const TimeTaskItem&) = delete;
  TimeTaskItem& operator=(const TimeTaskItem&) = delete;

  // Minutes; 30 until set, clamped by StartTimer.
  void SetPeriod(int32_t period) { period_ = period; }
  int32_t GetPeriod() const { return period_; }
  // The CA file HTTPS targets are verified against; empty: the system's
  // trusted authorities.
  void SetCaFile(const std::string& caFile);

  void AddTarget(const std::string& taskId, const std::string& target,
                 const std::string& targetType);
  // Removes the first target of that (upper-cased) task id, if any.
  void RemoveTarget(const std::string& taskId);
  std::size_t GetTargetCount() const;
  std::vector<TimeTaskTargetItemPtr> GetTargets() const;

  // Clamps the period and waits one period; the first run comes one period
  // after the start, each next one a period after the end of the last.
  void StartTimer();
  // Ends the group: the pending wait is cancelled and no run arms the timer
  // again, also a run going on now. Any thread.
  void StopTimer();
  bool IsStopped() const;

  void OnTimer(const boost::system::error_code& error);
  // Posts every target in list order. The list is copied first and the
  // posts run without the group lock, so adding or removing tasks never
  // waits for a slow target.
  void DoAllTasks();
  // True when the POST returned code 0. Only targets of type "http" are
  // posted, and only to http and https URLs; HTTPS is verified against the
  // CA file or the system's trusted authorities.
  bool DoTask(const TimeTaskTargetItemPtr& target);

 private:
  void armTimer();

  std::atomic<int32_t> period_{30};
  mutable std::mutex mutex_;  // the group lock: targets_, caFile_, stopped_
  std::list<TimeTaskTargetItemPtr> targets_;
  std::size_t count_ = 0;
  std::string caFile_;
  bool stopped_ = false;

  boost::asio::io_context::strand strand_;
  boost::asio::steady_timer timer_;  // used on the strand only, after the first arming
  WexUtils::Utils* utils_;
  WexNetIO::NetIO* netio_;
};

using TimeTaskItemPtr = std::shared_ptr<TimeTaskItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
