// A few threads of their own for work that may wait on an outside service
// for seconds (HTTPS pushes, TLS connections to a push gateway, downloads):
// on the main pool such work would hold the threads that serve every other
// server's requests. The backlog is bounded: when the services are slow or
// down, new jobs are refused rather than piling up.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

namespace TorvikServer {
namespace WexCommon {

class WorkerPool {
 public:
  // name: how the log lines call the pool.
  WorkerPool(std::string name, std::size_t threads, std::size_t backlog);
  virtual ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a thread of the pool; false, with a WARN line, when the
  // backlog is full or the pool stopped. A job that throws is logged.
  bool post(std::function<void()> job);
  // Where timers of the pool's own work run.
  boost::asio::thread_pool::executor_type executor();
  // Jobs posted and not finished yet.
  std::size_t pending() const { return pending_.load(); }
  // Lets the running jobs finish and drops the waiting ones; later posts
  // are refused. Called when the server stops.
  void stop();

 private:
  const std::string name_;
  const std::size_t backlog_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
