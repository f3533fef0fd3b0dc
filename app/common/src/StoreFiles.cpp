// File tasks: the workers writing a message's files, lane by lane, big fan-outs giving way to small messages.
#include <mutex>

#include "StoreStageImpl.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

void StoreStage::Impl::admit(const JobPtr& job) {
  std::vector<FileTask> files;
  if (!job->withdrawn) files = std::move(job->message.files);
  job->message.files.clear();
  job->filesLeft = files.size();
  if (files.empty()) {
    filesDone(job);
    return;
  }
  const bool big = files.size() > kBigFanOut;
  for (FileTask& task : files) {
    Worker& w = workers_[std::hash<std::string>{}(task.lane) % workers_.size()];
    std::function<void()> run = [this, job, write = std::move(task.write)] { runFileTask(job, write); };
    {
      std::lock_guard<std::mutex> queued(w.mutex);
      if (big || w.bigLanes.count(task.lane) != 0) {
        ++w.bigLanes[task.lane];
        w.bigTasks.emplace_back(std::move(task.lane), std::move(run));
      } else {
        w.tasks.push_back(std::move(run));
      }
    }
    w.ready.notify_one();
  }
}

// A message whose files were written waits for the next flush; one with
// none goes to its commit at once.
void StoreStage::Impl::filesDone(const JobPtr& job) {
  std::lock_guard<std::mutex> hold(mutex_);
  if (flushing_ && job->filesBegun && !job->filesFailed) {
    unflushed_.push_back(job);
    if (unflushed_.size() == 1) unflushed_cv_.notify_one();
    return;
  }
  job->tenant->ready.push_back(job);
  scheduleLocked(*job->tenant);
}

void StoreStage::Impl::runWorker(Worker& w) {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> hold(w.mutex);
      w.ready.wait(hold, [&] { return w.stopping || !w.tasks.empty() || !w.bigTasks.empty(); });
      if (w.stopping) return;
      if (!w.tasks.empty()) {
        task = std::move(w.tasks.front());
        w.tasks.pop_front();
      } else {
        task = std::move(w.bigTasks.front().second);
        const auto lane = w.bigLanes.find(w.bigTasks.front().first);
        if (--lane->second == 0) w.bigLanes.erase(lane);
        w.bigTasks.pop_front();
      }
    }
    task();
  }
}

void StoreStage::Impl::runFileTask(const JobPtr& job, const std::function<bool(bool)>& write) {
  // Once one file failed, the message is not kept: the rest is not written.
  if (!job->filesFailed) {
    job->filesBegun = true;
    if (!guarded("a file task", [&] { return write(job->withdrawn.load()); })) job->filesFailed = true;
  }
  if (job->filesLeft.fetch_sub(1) != 1) return;
  // Made here, by one of many workers, rather than by the committer.
  if (!job->filesFailed) makeRows(*job);
  filesDone(job);
}

}  // namespace WexCommon
}  // namespace TorvikServer
