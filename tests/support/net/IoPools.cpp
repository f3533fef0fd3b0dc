#include "net/IoPools.h"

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

}  // namespace

void startIoPools(uint64_t threads) {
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
    ::testing::AddGlobalTestEnvironment(new StopPools);
    std::atexit(stopPools);
  });
}

}  // namespace wextest
