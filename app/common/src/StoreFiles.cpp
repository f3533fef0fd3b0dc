// File tasks: the workers writing a message's files, lane by lane, big fan-outs giving way to small messages.
#include <iterator>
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
  std::vector<Worker*> to;
  to.reserve(files.size());
  bool behindBig = false;
  for (const FileTask& task : files) {
    // A task of no lane keeps no order: any worker, in turn.
    const std::size_t at = task.lane.empty() ? nextWorker_++ : std::hash<std::string>{}(task.lane);
    Worker& w = workers_[at % workers_.size()];
    to.push_back(&w);
    if (!big && !behindBig && !task.lane.empty()) {
      std::lock_guard<std::mutex> queued(w.mutex);
      behindBig = w.bigLanes.count(task.lane) != 0;
    }
  }
  // Its wait for the disk starts before any of its tasks can end. One
  // whose lane waits behind a big fan-out's tasks waits for that fan-out,
  // not for a disk that does not keep up: its wait is bounded all the same,
  // but tells nothing of the others'.
  if (!big) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (!behindBig) {
      onDiskLocked(job);
    } else {
      job->diskSince = std::chrono::steady_clock::now();
      job->behindBig = true;
      behindBig_.insert(job);
    }
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileTask& task = files[i];
    Worker& w = *to[i];
    std::function<void()> run = [this, job, write = std::move(task.write)] { runFileTask(job, write); };
    {
      std::lock_guard<std::mutex> queued(w.mutex);
      if (big && task.lane.empty()) {
        w.bigTasks.emplace_back(std::string(), std::move(run));
      } else if (big || w.bigLanes.count(task.lane) != 0) {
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
  // Shed behind a big fan-out: answered already.
  if (job->decided) return;
  if (job->behindBig) behindBig_.erase(job);
  if (flushing_ && job->filesBegun && !job->filesFailed) {
    // Big fan-outs flush apart: a 605's many files hold no small batch.
    FlushQueue& q = job->big ? bigFlush_ : smallFlush_;
    q.jobs.push_back(job);
    if (q.jobs.size() == 1) q.cv.notify_one();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  shedIfLateLocked(job, now);
  offDiskLocked(job);
  job->queued = now;
  job->tenant->ready.push_back(job);
  scheduleLocked(*job->tenant);
}

void StoreStage::Impl::onDiskLocked(const JobPtr& job) {
  job->diskSince = std::chrono::steady_clock::now();
  job->onDisk = true;
  onDisk_.insert(job->diskSince);
}

void StoreStage::Impl::offDiskLocked(const JobPtr& job) {
  if (!job->onDisk) return;
  job->onDisk = false;
  onDisk_.erase(onDisk_.find(job->diskSince));
}

// A disk that does not keep up is the store's as a database that does not
// is the tenant's: the time a big fan-out spends on its many files counts
// not, that of any other message does.
bool StoreStage::Impl::diskLateLocked(std::chrono::steady_clock::time_point now) const {
  return !onDisk_.empty() && now - *onDisk_.begin() > settings_.waitLimit;
}

// One that waited for the disk past the wait limit is answered 501 rather
// than stored late, as at its commit: its sender gave up.
void StoreStage::Impl::shedIfLateLocked(const JobPtr& job, std::chrono::steady_clock::time_point now) {
  if ((!job->onDisk && !job->behindBig) || job->filesFailed || now - job->diskSince <= settings_.waitLimit) return;
  job->filesFailed = true;
  ++counters_.shed;
}

void StoreStage::Impl::shedBehindBig() {
  std::vector<JobPtr> released;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (behindBig_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = behindBig_.begin(); it != behindBig_.end();) {
      const JobPtr job = *it;
      if (now - job->diskSince <= settings_.waitLimit) {
        ++it;
        continue;
      }
      it = behindBig_.erase(it);
      bool leftToTasks;
      {
        std::lock_guard<std::mutex> made(job->madeMutex);
        job->filesFailed = true;
        // Its last task is past its end: it hands the message on, failed,
        // as any whose file failed.
        const bool allEnded = job->filesLeft.load() == 0;
        job->shedWaiting = !allEnded && job->filesRunning > 0;
        leftToTasks = allEnded || job->shedWaiting;
      }
      ++counters_.shed;
      // A file being written is taken back once it is: the last task that
      // writes answers the message.
      if (!leftToTasks) decideLocked(job, false, released);
    }
  }
  release(std::move(released));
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
        if (lane != w.bigLanes.end() && --lane->second == 0) w.bigLanes.erase(lane);
        w.bigTasks.pop_front();
      }
    }
    task();
  }
}

void StoreStage::Impl::runFileTask(const JobPtr& job, const std::function<bool(bool)>& write) {
  // Once one file failed, the message is not kept: the rest is not written.
  bool writing;
  {
    std::lock_guard<std::mutex> made(job->madeMutex);
    writing = !job->filesFailed;
    if (writing) ++job->filesRunning;
  }
  if (writing) {
    job->filesBegun = true;
    std::vector<StoreWrite> made;
    bool written = false;
    {
      // The journal keeps the contents the writers hand over.
      // A big fan-out's files are flushed themselves: their contents (a
      // body in each of 100,000 notices) would not fit the memory twice.
      const CollectStoreWrites collect(made, journal_ != nullptr && !job->big);
      written = guarded("a file task", [&] { return write(job->withdrawn.load()); });
    }
    if (!written) job->filesFailed = true;
    {
      std::lock_guard<std::mutex> hold(job->madeMutex);
      job->made.insert(job->made.end(), std::make_move_iterator(made.begin()), std::make_move_iterator(made.end()));
    }
    ++counters_.files;
  }
  // The task's end and the count of those left change together, under the
  // lock the shed looks at them with: a message shed once its last task is
  // past this point is left to that task (its rows are being made), never
  // answered beside it.
  bool last;
  bool answer;
  {
    std::lock_guard<std::mutex> hold(job->madeMutex);
    if (writing) --job->filesRunning;
    last = job->filesLeft.fetch_sub(1) == 1;
    answer = writing && job->filesRunning == 0 && job->shedWaiting;
    if (answer) job->shedWaiting = false;
  }
  if (answer) {
    std::vector<JobPtr> released;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      decideLocked(job, false, released);
    }
    release(std::move(released));
  }
  if (!last) return;
  // Made here, by one of many workers, rather than by the committer.
  if (!job->filesFailed) makeRows(*job);
  filesDone(job);
}

}  // namespace WexCommon
}  // namespace TorvikServer
