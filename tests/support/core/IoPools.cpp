#include "core/IoPools.h"

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "wexutils/Utils.h"

namespace wextest {

namespace {

std::thread* gRunner = nullptr;
std::once_flag gStopOnce;
// Set once the end of the tests stops the pools.
std::once_flag gStopRegistered;

void stopPools() {
  std::call_once(gStopOnce, [] {
    TorvikServer::WexUtils::Utils::instance().stop();
    if (gRunner && gRunner->joinable()) gRunner->join();
  });
}

// Stops the pools when the tests are over, before the test program's statics
// (which late handlers might still touch) are destroyed.
class StopPools : public ::testing::Environment {
 public:
  void TearDown() override { stopPools(); }
};

void launchPools(uint64_t threads) {
  static std::once_flag once;
  std::call_once(once, [threads] {
    auto& utils = TorvikServer::WexUtils::Utils::instance();
    utils.setThreadNumber(threads);
    // Create both pools before the exit handler is registered, so they are
    // torn down after it has stopped and joined their threads.
    utils.ioService();
    boost::asio::io_context& asyncIo = utils.AsyncIoService();
    gRunner = new std::thread([&utils] { utils.run(); });
    // Each pool thread takes its service from the same cursor that hands out
    // services to connections, so a test that opened connections while the
    // threads were starting could leave a service with a single thread. The
    // asynchronous pool starts after the main one: once it runs a job, every
    // main-pool thread has its service.
    std::promise<void> started;
    boost::asio::post(asyncIo, [&started] { started.set_value(); });
    started.get_future().wait();
    std::atexit(stopPools);
  });
}

}  // namespace

void startIoPools(uint64_t threads) {
  launchPools(threads);
  std::call_once(gStopRegistered, [] { ::testing::AddGlobalTestEnvironment(new StopPools); });
}

void IoPoolsEnvironment::SetUp() {
  // This environment stops the pools itself.
  std::call_once(gStopRegistered, [] {});
  launchPools(threads_);
}

void IoPoolsEnvironment::TearDown() { stopPools(); }

}  // namespace wextest
