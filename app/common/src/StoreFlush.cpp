// The flush: exactly the files and folders each batch made reach the disk, side by side, before the commit that
// acknowledges them.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "StoreStageImpl.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

namespace {

// Opens an item and, for a file, starts the write-back of its data at once
// (sync_file_range): the flushes that follow, side by side, then mostly
// wait for the same journal commit rather than each start its own. -1 with
// errno set when it could not be opened; a file gone meanwhile (taken back,
// revoked) has nothing to keep: -2.
int openItem(const FlushPool::Item& item) {
  if (flushFailsAtTestSeam(item.path)) {
    errno = EIO;
    return -1;
  }
  const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | (item.folder ? O_DIRECTORY : 0));
  if (fd < 0) return errno == ENOENT ? -2 : -1;
  if (!item.folder) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  return fd;
}

// fdatasync of a file (its data and what reads it back: its size), fsync
// of a folder (its new names); false with errno set on failure.
bool flushOne(const FlushPool::Item& item, int fd) {
  if (fd == -2) return true;
  if (fd < 0) return false;
  const bool flushed = (item.folder ? ::fsync(fd) : ::fdatasync(fd)) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return flushed;
}

std::string parentOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

void AddDurableItems(const std::string& path, const std::string& folder, bool folderMade, const std::string& top,
                     const std::function<void(const std::string&, bool)>& add) {
  if (!path.empty()) add(path, false);
  if (folder.empty()) return;
  add(folder, true);
  if (!folderMade) return;
  // The folders made for it have names in their parents.
  const std::string parent = parentOf(folder);
  if (!parent.empty()) add(parent, true);
  for (std::string p = parent; !p.empty() && p.size() + 1 > top.size() && p.compare(0, top.size(), top) == 0;
       p = parentOf(p)) {
    add(p, true);
    if (p.size() == top.size()) {
      const std::string above = parentOf(p);
      if (!above.empty()) add(above, true);
      break;
    }
  }
}

void LowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  ::setpriority(PRIO_PROCESS, tid, 10);
  // The best-effort class's lowest level: behind other I/O, never starved.
  constexpr int kClassBestEffort = 2, kClassShift = 13, kWhoProcess = 1, kLowest = 7;
  ::syscall(SYS_ioprio_set, kWhoProcess, static_cast<int>(tid), (kClassBestEffort << kClassShift) | kLowest);
}

FlushPool::FlushPool(std::size_t threads) {
  // The caller works too: one thread fewer.
  for (std::size_t i = 1; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

FlushPool::~FlushPool() {
  {
    std::lock_guard<std::mutex> hold(mutex_);
    stopping_ = true;
  }
  start_.notify_all();
  for (std::thread& t : threads_) t.join();
}

std::vector<char> FlushPool::flush(const std::vector<Item>& items) {
  // A round holds its items open: a big fan-out's go in rounds of this
  // many, within the process's limit of open files.
  constexpr std::size_t kRound = 512;
  std::vector<char> failed(items.size(), 0);
  fds_.assign(items.size(), -1);
  for (std::size_t begin = 0; begin < items.size(); begin += kRound) {
    const std::size_t end = std::min(items.size(), begin + kRound);
    for (std::size_t i = begin; i < end; ++i) fds_[i] = openItem(items[i]);
    {
      std::lock_guard<std::mutex> hold(mutex_);
      items_ = &items;
      failed_ = &failed;
      next_ = begin;
      end_ = end;
      ++round_;
    }
    if (end - begin > 1) start_.notify_all();
    runItems(end);
    std::unique_lock<std::mutex> hold(mutex_);
    finished_.wait(hold, [this] { return working_ == 0; });
    items_ = nullptr;
    failed_ = nullptr;
  }
  return failed;
}

void FlushPool::runItems(std::size_t end) {
  const std::vector<Item>& items = *items_;
  std::vector<char>& failed = *failed_;
  for (std::size_t i = next_++; i < end; i = next_++) {
    if (flushOne(items[i], fds_[i])) continue;
    failed[i] = 1;
    utils().writeLog(WexUtils::ERROR, "StoreStage: flushing %1% failed, errno=%2%", items[i].path, errno);
  }
}

void FlushPool::work() {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> hold(mutex_);
  for (;;) {
    start_.wait(hold, [&] { return stopping_ || (round_ != seen && items_); });
    if (stopping_) return;
    seen = round_;
    const std::size_t end = end_;
    ++working_;
    hold.unlock();
    runItems(end);
    hold.lock();
    if (--working_ == 0) finished_.notify_all();
  }
}

// One flush at a time per queue (small batches, big fan-outs), for every
// message whose files were done when it began, whatever its tenant, while
// the workers write the next ones: a slower flush lets more messages share
// the next one, and their commits take them in batches as large as they
// come.
void StoreStage::Impl::runFlusher(FlushQueue& queue) {
  for (;;) {
    std::vector<JobPtr> jobs;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      queue.cv.wait(hold, [&] { return stopped_ || !queue.jobs.empty(); });
      if (stopped_) return;
      jobs.swap(queue.jobs);
    }
    waitAtFlushGate();
    {
      // Late already: not flushed.
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> hold(mutex_);
      for (const JobPtr& job : jobs) shedIfLateLocked(job, now);
    }
    flushJobs(queue, jobs);
    ++counters_.flushes;
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> hold(mutex_);
    for (JobPtr& job : jobs) {
      Tenant& t = *job->tenant;
      // Late after its flush: not committed (its files are taken back).
      shedIfLateLocked(job, now);
      offDiskLocked(job);
      job->queued = now;
      t.ready.push_back(std::move(job));
      scheduleLocked(t);
    }
  }
}

// With the journal: one append of the round's files and one fdatasync; a
// failure fails every job of the round, as a failed flush fails its own.
void StoreStage::Impl::flushJobs(FlushQueue& queue, const std::vector<JobPtr>& jobs) {
  if (!journal_ || &queue == &bigFlush_) {
    flushFiles(*queue.pool, jobs, nullptr);
    return;
  }
  std::vector<const StoreWrite*> writes, outside;
  for (const JobPtr& job : jobs) {
    // Answered 501 already (held too long): nothing of it to keep.
    if (job->filesFailed) continue;
    std::lock_guard<std::mutex> hold(job->madeMutex);
    for (const StoreWrite& w : job->made) writes.push_back(&w);
  }
  uint64_t bytes = 0;
  const bool kept = journal_->append(writes, &queue == &bigFlush_ ? 1 : 0, outside, bytes);
  counters_.journalBytes += bytes;
  for (const JobPtr& job : jobs) {
    std::lock_guard<std::mutex> hold(job->madeMutex);
    if (!kept) job->filesFailed = true;
    // Recorded: the contents need no memory any more.
    for (StoreWrite& w : job->made) std::string().swap(w.content);
  }
  // Files outside the data folder (a setting's link) are flushed themselves.
  if (kept && !outside.empty()) flushFiles(*queue.pool, jobs, &outside);
}

// Each file the jobs made (only those given, when given), and each folder
// that got a new name (and, for folders made, their parents up to the data
// folder), once; a job any of whose flushes failed is not kept (its files
// are taken back).
void StoreStage::Impl::flushFiles(FlushPool& pool, const std::vector<JobPtr>& jobs,
                                  const std::vector<const StoreWrite*>* only) {
  const std::unordered_set<const StoreWrite*> chosen =
      only ? std::unordered_set<const StoreWrite*>(only->begin(), only->end()) : std::unordered_set<const StoreWrite*>();
  std::vector<FlushPool::Item> items;
  std::unordered_map<std::string, std::size_t> at;
  std::vector<std::vector<std::size_t>> of(jobs.size());
  auto add = [&](const std::string& path, bool folder, std::size_t job) {
    if (path.empty()) return;
    const auto found = at.emplace(path, items.size());
    if (found.second) items.push_back({path, folder});
    of[job].push_back(found.first->second);
  };
  const std::string& top = settings_.flushFolder;
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    if (jobs[j]->filesFailed) continue;
    std::lock_guard<std::mutex> hold(jobs[j]->madeMutex);
    for (const StoreWrite& w : jobs[j]->made)
      if (!only || chosen.count(&w) != 0)
        AddDurableItems(w.path, w.folder, w.folderMade, top, [&](const std::string& p, bool folder) { add(p, folder, j); });
  }
  const std::vector<char> failed = pool.flush(items);
  for (std::size_t j = 0; j < jobs.size(); ++j)
    for (std::size_t i : of[j])
      if (failed[i]) {
        jobs[j]->filesFailed = true;
        break;
      }
}

}  // namespace WexCommon
}  // namespace TorvikServer
