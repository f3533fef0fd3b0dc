#include "PushWorkers.h"

#include <exception>
#include <string>

#include <boost/asio/post.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

PushWorkers& PushWorkers::instance() {
  static PushWorkers workers;
  return workers;
}

PushWorkers::PushWorkers(std::size_t threads, std::size_t backlog)
    : backlog_(backlog), pool_(threads) {}

PushWorkers::~PushWorkers() { stop(); }

bool PushWorkers::post(std::function<void()> job) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  if (stopped_.load()) return false;
  if (pending_.fetch_add(1) >= backlog_) {
    pending_.fetch_sub(1);
    utils.writeLog(WexUtils::WARN, "PushWorkers::post: %1% pushes wait already; one is dropped",
                   backlog_);
    return false;
  }
  boost::asio::post(pool_, [this, job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "PushWorkers: a push failed: %1%",
                                           std::string(e.what()));
    } catch (...) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "PushWorkers: a push failed");
    }
    pending_.fetch_sub(1);
  });
  return true;
}

boost::asio::thread_pool::executor_type PushWorkers::executor() { return pool_.get_executor(); }

void PushWorkers::stop() {
  if (stopped_.exchange(true)) return;
  pool_.stop();
  pool_.join();
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
