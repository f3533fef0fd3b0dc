/*
 * Keeps one process-wide pool behind a mutex that covers only the pointer: run() copies it and
 * stop() swaps it out under the lock, and both use the pool after letting go, so neither a job nor
 * a stop holds up other callers.
 */
#include "FileWorkers.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/WorkerPool.h"

namespace TorvikServer {
namespace VoFileServer {

namespace {

struct Workers {
  std::mutex mutex;
  std::shared_ptr<WexCommon::WorkerPool> pool;
  std::atomic<bool> stopping{false};
};

Workers& workers() {
  static Workers w;
  return w;
}

}  // namespace

void FileWorkers::start(std::size_t threads, std::size_t backlog) {
  Workers& w = workers();
  std::lock_guard<std::mutex> lock(w.mutex);
  w.stopping = false;
  w.pool = std::make_shared<WexCommon::WorkerPool>("FileWorkers", threads, backlog);
}

void FileWorkers::stop() {
  Workers& w = workers();
  std::shared_ptr<WexCommon::WorkerPool> pool;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.stopping = true;
    pool.swap(w.pool);
  }
  // A run() that copied the pointer before the swap may still post here; its copy keeps the pool
  // object alive.
  if (pool) pool->stop();
}

bool FileWorkers::stopping() { return workers().stopping.load(); }

bool FileWorkers::run(std::function<void()> job) {
  Workers& w = workers();
  std::shared_ptr<WexCommon::WorkerPool> pool;
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    pool = w.pool;
  }
  if (!pool) {
    job();
    return true;
  }
  return pool->post(std::move(job));
}

}  // namespace VoFileServer
}  // namespace TorvikServer
