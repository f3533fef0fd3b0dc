// Release and the order rules: a message's done runs after the done of every earlier message of its names.
#include <mutex>

#include "StoreStageImpl.h"
#include "wexnetio/StreamLink.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

void StoreStage::Impl::answeredByClaim(const JobPtr& job) {
  std::vector<JobPtr> released;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    job->answered = false;
    decideLocked(job, false, released);
  }
  release(std::move(released));
}

// The job's outcome is known; it is released once no earlier message of
// its names waits.
void StoreStage::Impl::decideLocked(const JobPtr& job, bool stored, std::vector<JobPtr>& released) {
  job->decided = true;
  job->stored = stored;
  if (job->headsMissing == 0) released.push_back(job);
}

// Runs the jobs' undo and done, then lets the messages that waited for
// them follow. Jobs released together share no name, so their order
// among them is free.
void StoreStage::Impl::release(std::vector<JobPtr> jobs) {
  if (jobs.empty()) return;
  // The answers and notices leave in one write per link.
  WexNetIO::StreamLink::WriteBatch writes;
  while (!jobs.empty()) {
    for (const JobPtr& job : jobs) runDone(*job);
    std::vector<JobPtr> next;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      for (const JobPtr& job : jobs) leaveLocked(job, next);
    }
    settled_.notify_all();
    jobs = std::move(next);
  }
}

void StoreStage::Impl::runDone(Job& job) {
  const Message& m = job.message;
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

// The job leaves the stage; the messages now first of all their names
// and decided follow.
void StoreStage::Impl::leaveLocked(const JobPtr& job, std::vector<JobPtr>& next) {
  --inStage_;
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
  if (job->keyName.empty()) return;
  auto found = keys_.find(job->keyName);
  if (found == keys_.end()) return;
  auto& jobs = found->second;
  jobs.erase(std::remove(jobs.begin(), jobs.end(), job), jobs.end());
  if (jobs.empty()) keys_.erase(found);
}

}  // namespace WexCommon
}  // namespace TorvikServer
