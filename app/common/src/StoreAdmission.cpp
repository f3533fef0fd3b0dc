// Admission and the id authority: a message's entry into the stage, the keys in flight and the withdraw marks.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "StoreStageImpl.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

bool StoreStage::Impl::submit(Message message) {
  waitAtSubmitGate();
  auto job = std::make_shared<Job>();
  job->message = std::move(message);
  const Message& m = job->message;
  if (!m.key.empty()) job->keyName = qualified(m.database, m.key);
  job->order.reserve(m.orderedBy.size() + 1);
  for (const std::string& name : m.orderedBy) job->order.push_back(folded(name));
  if (!job->keyName.empty()) job->order.push_back(job->keyName);
  std::sort(job->order.begin(), job->order.end());
  job->order.erase(std::unique(job->order.begin(), job->order.end()), job->order.end());
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_ || inStage_ >= settings_.backlog) {
      utils().writeLog(WexUtils::WARN, "StoreStage::submit: %1% messages wait already; one is refused", inStage_);
      return false;
    }
    ++inStage_;
    if (!job->keyName.empty()) {
      keys_[job->keyName].push_back(job);
      if (markedLocked(job->keyName)) job->withdrawn = true;
    }
    for (const std::string& name : job->order) {
      std::deque<JobPtr>& waiting = orders_[name];
      if (!waiting.empty()) ++job->headsMissing;
      waiting.push_back(job);
    }
    Tenant& t = tenantLocked(m.database);
    job->tenant = &t;
    t.admissions.push_back(job);
    scheduleLocked(t);
  }
  return true;
}

bool StoreStage::Impl::withdraw(const std::string& tenant, const std::string& key) {
  const std::string name = qualified(tenant, key);
  std::unique_lock<std::mutex> hold(mutex_);
  markLocked(name);
  auto found = keys_.find(name);
  if (found == keys_.end()) return false;
  for (const JobPtr& job : found->second) job->withdrawn = true;
  utils().writeLog(WexUtils::INFO, "StoreStage: message %1% is withdrawn while it is stored (tenant %2%)", key, tenant);
  settled_.wait(hold, [&] { return stopped_ || keys_.find(name) == keys_.end(); });
  return true;
}

bool StoreStage::Impl::isWithdrawn(const std::string& tenant, const std::string& key) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return marks_.count(qualified(tenant, key)) != 0;
}

std::size_t StoreStage::Impl::pending() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return inStage_;
}

void StoreStage::Impl::markLocked(const std::string& name) {
  const auto now = std::chrono::steady_clock::now();
  dropOldMarksLocked(now);
  if (marks_.size() >= kMaxMarks && !markOrder_.empty()) {
    utils().writeLog(WexUtils::WARN, "StoreStage: %1% withdraw marks kept; the oldest goes", marks_.size());
    marks_.erase(markOrder_.front().second);
    markOrder_.pop_front();
  }
  if (marks_.emplace(name, now).second) markOrder_.emplace_back(now, name);
}

bool StoreStage::Impl::markedLocked(const std::string& name) {
  dropOldMarksLocked(std::chrono::steady_clock::now());
  return marks_.count(name) != 0;
}

void StoreStage::Impl::dropOldMarksLocked(std::chrono::steady_clock::time_point now) {
  while (!markOrder_.empty() && now - markOrder_.front().first > kMarkPeriod) {
    marks_.erase(markOrder_.front().second);
    markOrder_.pop_front();
  }
}

}  // namespace WexCommon
}  // namespace TorvikServer
