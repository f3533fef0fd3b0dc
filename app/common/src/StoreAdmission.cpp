// Admission and the id authority: a message's entry into the stage, the keys in flight and the withdraw marks.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

#include "StoreStageImpl.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

bool StoreStage::Impl::submit(Message message) {
  waitAtSubmitGate(message.key);
  auto job = std::make_shared<Job>();
  job->message = std::move(message);
  const Message& m = job->message;
  if (!m.key.empty()) job->keyName = qualified(m.database, m.key);
  if (!m.turn) {
    job->order.reserve(m.orderedBy.size());
    for (const std::string& name : m.orderedBy) job->order.push_back(folded(name));
    std::sort(job->order.begin(), job->order.end());
    job->order.erase(std::unique(job->order.begin(), job->order.end()), job->order.end());
  }
  {
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < m.notices.size(); ++i) {
      const auto found = at.emplace(folded(m.notices[i].lane), job->lanes.size());
      if (found.second) job->lanes.push_back({found.first->first, {}});
      job->lanes[found.first->second].notices.push_back(i);
    }
  }
  job->big = m.files.size() > kBigFanOut;
  // What the stage keeps of it: the message's own count, and a share per
  // file task, notice and order name.
  job->bytes = m.bytes + 512 + 256 * (m.files.size() + m.notices.size() + job->order.size()) + m.key.size();
  const auto now = std::chrono::steady_clock::now();
  // A place given up ends after the lock: its end may run later places'
  // work.
  StoreOrder::TurnPtr givenUp;
  struct GiveUp {
    StoreOrder::TurnPtr& turn;
    ~GiveUp() { StoreOrder::GiveUp(turn); }
  } giveUp{givenUp};
  std::lock_guard<std::mutex> hold(mutex_);
  Tenant& t = tenantLocked(m.database);
  if (stopped_ || refusedLocked(t, job->bytes, now)) return false;
  job->tenant = &t;
  ++inStage_;
  ++t.jobs;
  t.bytes += job->bytes;
  bytes_ += job->bytes;
  if (!job->keyName.empty()) {
    std::deque<JobPtr>& holders = keys_[job->keyName];
    // A later frame of the same sender was handed in first and holds the
    // key: its reply waits for this one's turn, and this one for its
    // outcome. This one gives its place up (its answer, a repeat's, leaves
    // when it is known) rather than hold the sender for good.
    for (const JobPtr& holder : holders)
      if (StoreOrder::Before(job->message.turn, holder->message.turn)) {
        givenUp.swap(job->message.turn);
        break;
      }
    holders.push_back(job);
    // The earlier job of the key tells this one its outcome when it leaves.
    if (holders.size() > 1) return true;
  }
  enterLocked(job);
  return true;
}

bool StoreStage::Impl::refusedLocked(Tenant& t, std::size_t bytes, std::chrono::steady_clock::time_point now) {
  // The oldest waiting for the database: its claim or its commit (the time
  // a big fan-out spends on its files is the disk's, and counts not).
  auto waited = [&](const std::deque<JobPtr>& q) { return q.empty() ? now - now : now - q.front()->queued; };
  const char* why = nullptr;
  bool late = false;
  if (t.jobs >= settings_.backlog)
    why = "its backlog of messages is full";
  else if (t.bytes + bytes > settings_.backlogBytes)
    why = "its backlog of bytes is full";
  else if (bytes_ + bytes > settings_.stageBytes)
    why = "the stage holds its bound of bytes";
  else if (std::max(waited(t.admissions), waited(t.ready)) > settings_.waitLimit) {
    why = "its oldest message waits past the wait limit";
    late = true;
  } else if (diskLateLocked(now)) {
    why = "the disk does not keep up: a message waits past the wait limit for its files";
    late = true;
  }
  if (!why) return false;
  ++(late ? counters_.shed : counters_.refused);
  // One WARN a second at most: a refusal comes with every send meanwhile.
  if (now - lastRefusalLog_ >= std::chrono::seconds(1)) {
    lastRefusalLog_ = now;
    utils().writeLog(WexUtils::WARN,
                     "StoreStage::submit: a message of tenant %1% is refused: %2% (%3% messages, %4% bytes in the "
                     "stage for it)",
                     t.database, why, t.jobs, t.bytes);
  }
  return true;
}

void StoreStage::Impl::enterLocked(const JobPtr& job) {
  job->entered = true;
  ++counters_.admitted;
  if (!job->keyName.empty() && markedLocked(job->keyName)) job->withdrawn = true;
  for (const std::string& name : job->order) {
    std::deque<JobPtr>& waiting = orders_[name];
    if (!waiting.empty()) ++job->headsMissing;
    waiting.push_back(job);
  }
  Tenant& t = *job->tenant;
  job->queued = std::chrono::steady_clock::now();
  t.admissions.push_back(job);
  scheduleLocked(t);
}

void StoreStage::Impl::follow(const JobPtr& earlier, const JobPtr& next) {
  if (earlier->keepFiles) {
    // Not known whether the earlier is kept: the later one cannot be told
    // either way, and fails rather than touch the earlier's files.
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopped_) return;
      decideLocked(next, false, released);
    }
    release(std::move(released));
    return;
  }
  const bool kept = earlier->answered && earlier->stored;
  const bool withdrawn = earlier->withdrawn.load();
  const std::string owner = earlier->message.owner;
  decideInTurn(
      next,
      [next, kept, withdrawn, owner] {
        return !next->message.afterEarlier || guarded("afterEarlier", [&] {
          return next->message.afterEarlier(kept, withdrawn, owner);
        });
      },
      [this, next] {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!stopped_) enterLocked(next);
      });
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
