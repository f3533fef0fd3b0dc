#include "wexnetio/KeyedShare.h"

#include <algorithm>
#include <utility>

#include "wexnetio/Callbacks.h"
#include "wexutils/ThrottledReport.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

WexUtils::ThrottledReport gTooOld;

void reportTooOld(const std::string& name, const std::string& key, std::chrono::milliseconds limit) {
  uint64_t count = 0;
  if (!gTooOld.count(count)) return;
  WexUtils::Utils::instance().writeLog(
      WexUtils::WARN,
      "%4%: a request of %1% waited for a handler thread longer than its sender waits for the answer "
      "(%2% ms) and was dropped unanswered; %3% request(s) in all since the last report",
      key.empty() ? std::string("no tenant") : isNoTenantLane(key) ? key.substr(1) : key, limit.count(), count,
      name);
}

}  // namespace

KeyedShare::KeyedShare(Post post, Stalled stalled, Spare spare, std::string name)
    : post_(std::move(post)), stalled_(std::move(stalled)), spare_(std::move(spare)), name_(std::move(name)) {}

void KeyedShare::setLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  limits_ = limits;
  limits_.share = std::max<std::size_t>(limits.share, 1);
  limits_.reserve = std::min(limits.reserve, limits.threads);
}

std::size_t KeyedShare::allowedLocked(const Lane& lane) const { return lane.stalled ? 1 : limits_.share; }

bool KeyedShare::mayStartLocked(const Lane& lane) const {
  if (lane.running >= allowedLocked(lane)) return false;
  if (limits_.threads == 0 || lane.running < limits_.reserve) return true;
  // The threads a stalled key holds are made up for by spares: they count
  // as the pool's too.
  return busy_ + limits_.reserve < limits_.threads + spareWanted_;
}

KeyedShare::Outcome KeyedShare::submit(const std::string& key, Job run, Job dropped, std::size_t bytes,
                                       const void* owner) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Lane& lane = lanes_[key];
    // Behind its own waiting jobs, whatever the pool holds: a key's jobs
    // start in their order.
    if (!lane.waiting.empty() || !mayStartLocked(lane)) {
      const bool noTenant = isNoTenantLane(key);
      const std::size_t jobs = noTenant ? limits_.keylessJobs : limits_.waitJobs;
      const std::size_t byteLimit = noTenant ? limits_.keylessBytes : limits_.waitBytes;
      Outcome refused = Outcome::kTaken;
      if (lane.waiting.size() >= jobs) refused = Outcome::kJobsFull;
      else if (byteLimit > 0 && lane.bytes + bytes > byteLimit) refused = Outcome::kBytesFull;
      if (refused != Outcome::kTaken) {
        if (lane.running == 0 && lane.waiting.empty()) lanes_.erase(key);
        return refused;
      }
      lane.bytes += bytes;
      lane.waiting.push_back({std::move(run), std::move(dropped), bytes, owner, Clock::now()});
      holdBackLocked(key, lane);
      return Outcome::kTaken;
    }
    ++lane.running;
    ++busy_;
  }
  start(key, std::move(run));
  return Outcome::kTaken;
}

void KeyedShare::start(const std::string& key, Job job) {
  post_([this, key, job = std::move(job)] {
    // Reported however the job ends, so a job that throws does not keep
    // its key's place for good.
    struct End {
      KeyedShare& share;
      const std::string& key;
      ~End() { share.ended(key); }
    } end{*this, key};
    job();
  });
}

void KeyedShare::dropOldLocked(Lane& lane, Clock::time_point now, After& after) {
  if (limits_.maxWait == Clock::duration::zero()) return;
  // Arrival order: the oldest are in front.
  while (!lane.waiting.empty() && now - lane.waiting.front().since >= limits_.maxWait) {
    lane.bytes -= lane.waiting.front().bytes;
    after.dropped.push_back(std::move(lane.waiting.front().dropped));
    lane.waiting.pop_front();
  }
}

void KeyedShare::fillLocked(const std::string& key, Lane& lane, Clock::time_point now, After& after) {
  dropOldLocked(lane, now, after);
  // A share made smaller meanwhile lets the lane run down to it.
  while (!lane.waiting.empty() && mayStartLocked(lane)) {
    Waiting next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.bytes -= next.bytes;
    ++lane.running;
    ++busy_;
    after.start.push_back(std::move(next.run));
  }
  holdBackLocked(key, lane);
}

void KeyedShare::holdBackLocked(const std::string& key, Lane& lane) {
  if (lane.heldBack || lane.waiting.empty() || lane.running >= allowedLocked(lane)) return;
  lane.heldBack = true;
  heldBack_.push_back(key);
}

void KeyedShare::fillHeldBackLocked(Clock::time_point now, std::vector<std::pair<std::string, After>>& work) {
  // One pass in their order; a lane still held goes to the back again.
  for (std::size_t n = heldBack_.size(); n > 0 && !heldBack_.empty(); --n) {
    const std::string key = std::move(heldBack_.front());
    heldBack_.pop_front();
    auto it = lanes_.find(key);
    if (it == lanes_.end() || !it->second.heldBack) continue;
    it->second.heldBack = false;
    After after;
    fillLocked(key, it->second, now, after);
    if (!after.start.empty() || !after.dropped.empty()) work.emplace_back(key, std::move(after));
  }
}

std::size_t KeyedShare::spareLocked() const {
  std::size_t spare = 0;
  for (const auto& entry : lanes_)
    if (entry.second.stalled && entry.second.running > 1) spare += entry.second.running - 1;
  // The share counts only the spares the pool can make: beyond them, the
  // jobs of busy keys are held back and the reserve kept, as without spares.
  return limits_.maxSpare > 0 ? std::min(spare, limits_.maxSpare) : spare;
}

void KeyedShare::finish(const std::string& key, After& after) {
  if (!after.dropped.empty()) {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(limits_.maxWait);
    for (Job& dropped : after.dropped) {
      reportTooOld(name_, key, limit);
      if (dropped) dropped();
    }
  }
  for (Job& job : after.start) start(key, std::move(job));
  if (!after.spare || !spare_) return;
  std::lock_guard<std::mutex> order(spareMutex_);
  std::size_t wanted;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted = spareWanted_;
  }
  spare_(wanted);
}

void KeyedShare::ended(const std::string& key) {
  After after;
  std::vector<std::pair<std::string, After>> others;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = lanes_.find(key);
    if (it == lanes_.end()) return;
    Lane& lane = it->second;
    --lane.running;
    --busy_;
    if (lane.stalled) {
      // One of the threads a hung key held is back: one spare fewer.
      const std::size_t spare = spareLocked();
      after.spare = spare != spareWanted_;
      spareWanted_ = spare;
    }
    const Clock::time_point now = Clock::now();
    if (heldBack_.empty()) {
      fillLocked(key, lane, now, after);
    } else {
      // The thread may be one the reserve kept from another key: the keys
      // held back get it first, in their order, and this one queues behind
      // them, or a busy key would take back every thread it gives back.
      if (!lane.heldBack && !lane.waiting.empty()) {
        lane.heldBack = true;
        heldBack_.push_back(key);
      }
      fillHeldBackLocked(now, others);
    }
    it = lanes_.find(key);
    if (it != lanes_.end() && it->second.running == 0 && it->second.waiting.empty()) lanes_.erase(it);
  }
  finish(key, after);
  for (auto& entry : others) finish(entry.first, entry.second);
}

std::size_t KeyedShare::drop(const void* owner) {
  std::vector<Job> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      Lane& lane = it->second;
      for (auto w = lane.waiting.begin(); w != lane.waiting.end();) {
        if (w->owner != owner) {
          ++w;
          continue;
        }
        lane.bytes -= w->bytes;
        dropped.push_back(std::move(w->dropped));
        w = lane.waiting.erase(w);
      }
      if (lane.running == 0 && lane.waiting.empty()) it = lanes_.erase(it);
      else ++it;
    }
  }
  for (Job& job : dropped)
    if (job) job();
  return dropped.size();
}

void KeyedShare::refresh() {
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    keys.reserve(lanes_.size());
    for (const auto& entry : lanes_)
      if (!entry.first.empty()) keys.push_back(entry.first);
  }
  // Asked without the lock: the answer may take the database's pool lock.
  std::vector<std::pair<std::string, bool>> states;
  states.reserve(keys.size());
  for (const std::string& key : keys) states.emplace_back(key, stalled_ && stalled_(key));

  std::vector<std::pair<std::string, After>> work;
  std::vector<std::pair<std::string, bool>> changed;
  bool spareChanged = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& state : states) {
      auto it = lanes_.find(state.first);
      if (it == lanes_.end() || it->second.stalled == state.second) continue;
      it->second.stalled = state.second;
      changed.push_back(state);
    }
    // Counted before any lane fills: a key that answers again gives its
    // spares up, and filling with the old count would hand it the reserve.
    const std::size_t spare = spareLocked();
    spareChanged = spare != spareWanted_;
    const bool spareRose = spare > spareWanted_;
    spareWanted_ = spare;
    const Clock::time_point now = Clock::now();
    // Spares made up for a hung key's threads: the reserve is free again,
    // first for the keys it held back.
    if (spareRose && !heldBack_.empty()) fillHeldBackLocked(now, work);
    for (auto it = lanes_.begin(); it != lanes_.end();) {
      After after;
      fillLocked(it->first, it->second, now, after);
      if (!after.start.empty() || !after.dropped.empty()) work.emplace_back(it->first, std::move(after));
      if (it->second.running == 0 && it->second.waiting.empty()) it = lanes_.erase(it);
      else ++it;
    }
  }
  for (const auto& change : changed) {
    if (change.second)
      WexUtils::Utils::instance().writeLog(
          WexUtils::WARN,
          "%2%: the database of %1% holds up its statements; its requests run one at a time until it "
          "answers again",
          change.first, name_);
    else
      WexUtils::Utils::instance().writeLog(WexUtils::INFO, "%2%: the database of %1% answers again",
                                           change.first, name_);
  }
  for (auto& entry : work) finish(entry.first, entry.second);
  if (spareChanged) {
    After none;
    none.spare = true;
    finish(std::string(), none);
  }
}

std::size_t KeyedShare::running(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.running;
}

std::size_t KeyedShare::waiting(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.waiting.size();
}

std::size_t KeyedShare::waitingBytes(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it == lanes_.end() ? 0 : it->second.bytes;
}

bool KeyedShare::stalled(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = lanes_.find(key);
  return it != lanes_.end() && it->second.stalled;
}

std::size_t KeyedShare::spare() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spareWanted_;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
