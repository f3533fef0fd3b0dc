// The flush: the files of the messages whose files are done reach the disk before their commit.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "StoreStageImpl.h"

namespace TorvikServer {
namespace WexCommon {

using namespace StoreStageDetail;

// The files reach the disk before their commit: one flush of the file
// system at a time, for every message whose files were done when it
// began, whatever its tenant, while the workers write the next ones. A
// slower flush lets more messages share the next one, and their commits
// take them in batches as large as they come. (Measured against each
// worker flushing its own files: one flush of the file system costs a
// message far less.)
void StoreStage::Impl::runFlusher() {
  for (;;) {
    std::vector<JobPtr> jobs;
    {
      std::unique_lock<std::mutex> hold(mutex_);
      unflushed_cv_.wait(hold, [&] { return stopped_ || !unflushed_.empty(); });
      if (stopped_) return;
      jobs.swap(unflushed_);
    }
    flushFiles();
    std::lock_guard<std::mutex> hold(mutex_);
    for (JobPtr& job : jobs) {
      Tenant& t = *job->tenant;
      t.ready.push_back(std::move(job));
      scheduleLocked(t);
    }
  }
}

void StoreStage::Impl::flushFiles() {
  if (flushFd_ < 0) {
    // The data folder is made by the first file written into it.
    flushFd_ = ::open(settings_.flushFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (flushFd_ < 0 || ::syncfs(flushFd_) != 0)
    utils().writeLog(WexUtils::ERROR, "StoreStage: flushing %1% failed, errno=%2%", settings_.flushFolder, errno);
}

}  // namespace WexCommon
}  // namespace TorvikServer
