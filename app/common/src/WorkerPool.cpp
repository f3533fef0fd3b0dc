/*
 * Runs jobs on a fixed set of threads and refuses work beyond a backlog. post() counts a job in
 * pending_ before it queues the job, and the queued wrapper takes it off again after the job has
 * run, so the limit covers running jobs as well as waiting ones.
 */
#include "common/WorkerPool.h"

#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

WorkerPool::WorkerPool(std::string name, std::size_t threads, std::size_t backlog)
    : name_(std::move(name)), backlog_(backlog), pool_(threads) {}

WorkerPool::~WorkerPool() { stop(); }

bool WorkerPool::post(std::function<void()> job) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  if (stopped_.load()) return false;
  // fetch_add gives the count before this job: with a backlog of 2, the values 0 and 1 pass and 2
  // is refused, and the refused job takes its own count back.
  if (pending_.fetch_add(1) >= backlog_) {
    pending_.fetch_sub(1);
    utils.writeLog(WexUtils::WARN, "%1%::post: %2% jobs wait already; one is dropped", name_,
                   backlog_);
    return false;
  }
  boost::asio::post(pool_, [this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "%1%: a job failed: %2%", name_,
                                           std::string(e.what()));
    } catch (...) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "%1%: a job failed", name_);
    }
    pending_.fetch_sub(1);
  });
  return true;
}

boost::asio::thread_pool::executor_type WorkerPool::executor() { return pool_.get_executor(); }

void WorkerPool::stop() {
  if (stopped_.exchange(true)) return;
  pool_.stop();
  pool_.join();
}

}  // namespace WexCommon
}  // namespace TorvikServer
