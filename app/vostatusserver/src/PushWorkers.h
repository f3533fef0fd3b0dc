// The few threads the HTTPS pushes (Huawei push, JPush) and the Huawei token
// retry run on. A call may wait for its service for seconds; on the main
// pool it would hold the threads that serve every other server's requests.
// The backlog is bounded: when the services are slow or down, new pushes
// are dropped rather than piling up.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/thread_pool.hpp>

namespace TorvikServer {
namespace VOStatusServer {

class PushWorkers {
 public:
  static constexpr std::size_t kThreads = 4;
  static constexpr std::size_t kBacklog = 1000;

  static PushWorkers& instance();
  explicit PushWorkers(std::size_t threads = kThreads, std::size_t backlog = kBacklog);
  ~PushWorkers();
  PushWorkers(const PushWorkers&) = delete;
  PushWorkers& operator=(const PushWorkers&) = delete;

  // Runs the job on a push thread; false, with a WARN line, when the
  // backlog is full or the workers stopped.
  bool post(std::function<void()> job);
  // Where the token retry's timer runs.
  boost::asio::thread_pool::executor_type executor();
  // Jobs posted and not finished yet.
  std::size_t pending() const { return pending_.load(); }
  // Lets the running jobs finish and drops the waiting ones; later posts
  // are refused. Called when the server stops.
  void stop();

 private:
  const std::size_t backlog_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stopped_{false};
  boost::asio::thread_pool pool_;
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
