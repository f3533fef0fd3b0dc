/*
 * Posts a group of HTTP targets over and over, waiting one period after the end of each run.
 * StartTimer clamps the period and arms the timer; the wait leads to OnTimer, which runs
 * DoAllTasks and arms the timer again unless the group was stopped or emptied. The target list, CA
 * file and stop flag are shared with other threads under the mutex, while the timer belongs to the
 * strand once armed. Arming and stopping call shared_from_this, so a shared_ptr must already own
 * the group.
 */
#include "TimeTaskItem.h"

#include <cstdlib>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "wexnetio/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

constexpr std::chrono::milliseconds kMinute(60000);
// Zero stands for no override. Atomic, because a group's strand may read it while another thread
// sets it.
std::atomic<int64_t> minuteOverrideMs{0};

// A positive whole number of milliseconds from the environment, or 0.
int64_t environmentMinuteMs() {
  const char* text = std::getenv("WEX_TEST_TIMETASK_MINUTE_MS");
  if (!text || !*text) return 0;
  char* end = nullptr;
  const long long ms = std::strtoll(text, &end, 10);
  // The number must reach the end of the text: "250" gives 250, while "250ms" leaves end on the
  // "m" and gives 0.
  return (end && *end == '\0' && ms > 0) ? ms : 0;
}

bool startsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         WexUtils::Utils::instance().compareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

}  // namespace

// The setter's value wins over the environment, which is looked up again on each call without an
// override.
std::chrono::milliseconds timeTaskMinute() {
  if (const int64_t ms = minuteOverrideMs.load()) return std::chrono::milliseconds(ms);
  if (const int64_t ms = environmentMinuteMs()) return std::chrono::milliseconds(ms);
  return kMinute;
}

void setTimeTaskMinute(std::chrono::milliseconds length) {
  minuteOverrideMs = length.count() > 0 ? length.count() : 0;
}

std::string maskUrlUserInfo(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // The last "@" ends the user-info, so a password that itself contains "@" is masked whole.
  const std::size_t at = authority.rfind('@');
  if (at == std::string::npos) return url;
  return url.substr(0, start) + "***" + url.substr(start + at);
}

TimeTaskItem::TimeTaskItem(boost::asio::io_context& io)
    : strand_(io),
      timer_(io),
      utils_(&WexUtils::Utils::instance()),
      netio_(&WexNetIO::NetIO::instance()) {}

TimeTaskItem::~TimeTaskItem() {
  // A pending wait holds the group, so none is left by now; the cancel is
  // only for a timer armed but never waited on.
  timer_.cancel();
}

void TimeTaskItem::SetCaFile(const std::string& caFile) {
  std::lock_guard<std::mutex> lock(mutex_);
  caFile_ = caFile;
}

// Does not look for a duplicate task id; TimetaskManager refuses one before it calls this.
void TimeTaskItem::AddTarget(const std::string& taskId, const std::string& target,
                             const std::string& targetType) {
  auto item = std::make_shared<TimeTaskTargetItem>(TimeTaskTargetItem{taskId, target, targetType});
  std::lock_guard<std::mutex> lock(mutex_);
  targets_.push_back(std::move(item));
  ++count_;
}

void TimeTaskItem::RemoveTarget(const std::string& taskId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = targets_.begin(); it != targets_.end(); ++it) {
    if ((*it)->taskId == taskId) {
      targets_.erase(it);
      --count_;
      return;
    }
  }
}

std::size_t TimeTaskItem::GetTargetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

std::vector<TimeTaskTargetItemPtr> TimeTaskItem::GetTargets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<TimeTaskTargetItemPtr>(targets_.begin(), targets_.end());
}

// A period of 1 becomes 3 and 2000 becomes 1080. A negative one such as -5 turns into 4294967291
// and so also ends at 1080.
void TimeTaskItem::StartTimer() {
  // Compared unsigned, so a negative period counts as a very long one.
  const uint32_t period = static_cast<uint32_t>(period_.load());
  if (period <= static_cast<uint32_t>(kMinPeriod)) {
    period_ = kMinPeriod;
  } else if (period > static_cast<uint32_t>(kMaxPeriod)) {
    period_ = kMaxPeriod;
  }
  armTimer();
}

void TimeTaskItem::armTimer() {
  // With the default minute, a period of 30 waits 1,800,000 ms.
  timer_.expires_after(timeTaskMinute() * period_.load());
  timer_.async_wait(boost::asio::bind_executor(
      strand_, [self = shared_from_this()](const boost::system::error_code& error) {
        self->OnTimer(error);
      }));
}

void TimeTaskItem::StopTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the cancel is posted, so a run that ends in between already sees it.
    stopped_ = true;
  }
  // The timer is armed on the strand, so it is cancelled there too: a run
  // going on now sees the flag and does not arm it again.
  boost::asio::post(strand_, [self = shared_from_this()] {
    self->timer_.cancel();
    self->timer_.expires_at(boost::asio::steady_timer::time_point::max());
  });
}

bool TimeTaskItem::IsStopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

void TimeTaskItem::OnTimer(const boost::system::error_code& error) {
  // A wait that had expired before the cancel arrives here without an error, so the flag must be
  // checked as well.
  if (error == boost::asio::error::operation_aborted || IsStopped()) return;
  DoAllTasks();
  {
    // A group emptied while it ran has left the manager: it ends here.
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_ || targets_.empty()) return;
  }
  // If StopTimer comes between the check above and this call, its posted cancel runs on the strand
  // after this handler and ends the new wait.
  armTimer();
}

void TimeTaskItem::DoAllTasks() {
  for (const TimeTaskTargetItemPtr& target : GetTargets()) {
    {
      // A task removed while an earlier target was being posted is not
      // posted any more.
      std::lock_guard<std::mutex> lock(mutex_);
      bool listed = false;
      // Compares the objects, not the task ids: a task removed and added again during the run is a
      // new object and waits for the next run.
      for (const auto& t : targets_) listed = listed || t == target;
      if (!listed) continue;
    }
    DoTask(target);
  }
}

bool TimeTaskItem::DoTask(const TimeTaskTargetItemPtr& target) {
  if (!target) return true;
  if (utils_->compareNoCase(target->targetType, "http") != 0) return false;
  const std::string& url = target->target;
  const bool tls = startsWithNoCase(url, "https://");
  if (!tls && !startsWithNoCase(url, "http://")) {
    utils_->writeLog(WexUtils::ERROR,
                     "TimeTaskItem::DoTask refused: strUrl=%1% is not an http or https URL",
                     maskUrlUserInfo(url));
    return false;
  }
  const std::string body;
  std::string response;
  int code = 0;
  if (tls) {
    std::string caFile;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A copy keeps the path valid during the POST without holding the lock, even if SetCaFile
      // changes it meanwhile.
      caFile = caFile_;
    }
    code = netio_->httpPosts(url, body, response, caFile.empty() ? nullptr : caFile.c_str(), false);
  } else {
    code = netio_->httpPost(url, body, response, false);
  }
  if (code != 0) {
    utils_->writeLog(WexUtils::ERROR,
                     "TimeTaskItem::DoTask httpPost error:  strUrl=%1%, postStr=%2%, "
                     "response=%3%, curl_code=%4%",
                     maskUrlUserInfo(url), body, response, code);
    return false;
  }
  return true;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
