// Release and the receivers' lanes: a message's done runs in its sender's turn (or after the earlier messages of its
// names), its notices in each lane's order.
#include <algorithm>
#include <mutex>

#include "StoreStageImpl.h"
#include "wexnetio/StreamLink.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

void StoreStage::Impl::decideInTurn(const JobPtr& job, std::function<bool()> decide, std::function<void()> goOn) {
  // Asked in the sender's turn: an answer decide gives leaves after the
  // sender's earlier replies, as its done would. Going on keeps the turn
  // for the job's done.
  auto step = [this, job, decide = std::move(decide), goOn = std::move(goOn)] {
    if (decide()) {
      goOn();
      return false;
    }
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      if (stopped_) return true;
      job->answered = false;
      decideLocked(job, false, released);
    }
    // In the turn already: it leaves now, not behind the turn again.
    for (const JobPtr& j : released)
      if (j == job && job->message.turn)
        reply(j);
      else
        release({j});
    return true;
  };
  if (job->message.turn)
    StoreOrder::WhenFirstKeeping(job->message.turn, std::move(step));
  else
    step();
}

// The job's outcome is known; it is released in its sender's turn, or once
// no earlier message of its names waits.
void StoreStage::Impl::decideLocked(const JobPtr& job, bool stored, std::vector<JobPtr>& released) {
  job->decided = true;
  job->stored = stored;
  if (job->message.turn || job->headsMissing == 0) released.push_back(job);
}

void StoreStage::Impl::release(std::vector<JobPtr> jobs) {
  for (const JobPtr& job : jobs) {
    if (job->message.turn)
      StoreOrder::WhenFirst(job->message.turn, [this, job] { reply(job); });
    else
      reply(job);
  }
}

// Runs the job's undo and done, then lets the messages that waited for it
// follow: those of its names, the next job of its key, its lanes' notices.
void StoreStage::Impl::reply(const JobPtr& first) {
  // The answers and notices leave in one write per link.
  WexNetIO::StreamLink::WriteBatch writes;
  std::vector<JobPtr> jobs{first};
  while (!jobs.empty()) {
    std::vector<JobPtr> next;
    std::vector<std::pair<JobPtr, JobPtr>> followers;
    std::vector<std::string> lanes;
    for (const JobPtr& job : jobs) runDone(*job);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const JobPtr& job : jobs) {
        JobPtr keyNext;
        repliedLocked(job, next, keyNext, lanes);
        if (keyNext) followers.emplace_back(job, keyNext);
      }
    }
    settled_.notify_all();
    pumpLanes(std::move(lanes));
    for (const auto& f : followers) follow(f.first, f.second);
    jobs = std::move(next);
  }
}

void StoreStage::Impl::runDone(Job& job) {
  const Message& m = job.message;
  ++counters_.released;
  if (!job.answered) return;
  if (!job.stored && !job.keepFiles && job.filesBegun && m.undo)
    guarded("undo", [&] {
      m.undo();
      return true;
    });
  if (m.done)
    guarded("done", [&] {
      m.done(job.stored, job.withdrawn.load());
      return true;
    });
}

void StoreStage::Impl::repliedLocked(const JobPtr& job, std::vector<JobPtr>& next, JobPtr& keyNext,
                                     std::vector<std::string>& lanes) {
  job->replied = true;
  if (job->entered) {
    for (const std::string& name : job->order) {
      auto found = orders_.find(name);
      std::deque<JobPtr>& waiting = found->second;
      waiting.pop_front();
      if (waiting.empty()) {
        orders_.erase(found);
        continue;
      }
      const JobPtr& head = waiting.front();
      if (--head->headsMissing == 0 && head->decided) next.push_back(head);
    }
    // Its notices join each lane now, behind those of the messages
    // answered before it: a receiver sees a sender's messages in the order
    // they came, and no message still being stored holds a lane.
    if (!job->answered || !job->stored || job->withdrawn.load()) job->lanes.clear();
    job->lanesLeft = job->lanes.size();
    for (std::size_t i = 0; i < job->lanes.size(); ++i) {
      lanes_[job->lanes[i].name].jobs.emplace_back(job, i);
      lanes.push_back(job->lanes[i].name);
    }
  }
  if (!job->keyName.empty()) {
    auto found = keys_.find(job->keyName);
    if (found != keys_.end()) {
      std::deque<JobPtr>& holders = found->second;
      if (!holders.empty() && holders.front() == job) {
        holders.pop_front();
        if (!holders.empty()) keyNext = holders.front();
      } else {
        holders.erase(std::remove(holders.begin(), holders.end(), job), holders.end());
      }
      if (holders.empty()) keys_.erase(found);
    }
  }
  if (!job->entered || job->lanes.empty()) finishLocked(job);
}

// Sends the notices of the lanes' first jobs whose done ran, one thread per
// lane at a time, so a lane's notices leave in its order; then those of
// the jobs that became first.
void StoreStage::Impl::pumpLanes(std::vector<std::string> names) {
  struct Due {
    std::string lane;
    JobPtr job;
    std::size_t index;  // of the lane in the job's lanes
  };
  while (!names.empty()) {
    std::vector<Due> due;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (std::string& name : names) {
        auto found = lanes_.find(name);
        if (found == lanes_.end()) continue;
        LaneQueue& lane = found->second;
        if (lane.sending || lane.jobs.empty() || !lane.jobs.front().first->replied) continue;
        lane.sending = true;
        due.push_back({std::move(name), lane.jobs.front().first, lane.jobs.front().second});
      }
    }
    names.clear();
    for (const Due& d : due) {
      Job& job = *d.job;
      if (!job.answered || !job.stored || job.withdrawn.load()) continue;
      for (std::size_t i : job.lanes[d.index].notices) {
        const Notice& n = job.message.notices[i];
        if (n.send)
          guarded("a notice", [&] {
            n.send();
            return true;
          });
      }
    }
    if (due.empty()) return;
    std::lock_guard<std::mutex> hold(mutex_);
    for (Due& d : due) {
      auto found = lanes_.find(d.lane);
      LaneQueue& lane = found->second;
      lane.jobs.pop_front();
      lane.sending = false;
      if (lane.jobs.empty())
        lanes_.erase(found);
      else
        names.push_back(std::move(d.lane));
      if (--d.job->lanesLeft == 0) finishLocked(d.job);
    }
  }
}

void StoreStage::Impl::finishLocked(const JobPtr& job) {
  --inStage_;
  Tenant& t = *job->tenant;
  --t.jobs;
  t.bytes -= job->bytes;
  bytes_ -= job->bytes;
}

}  // namespace WexCommon
}  // namespace TorvikServer
