#include "StartServer.h"

#include <boost/asio/bind_executor.hpp>

#include "ServiceCalls.h"
#include "ServiceTable.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VoWatchDogServer {

void RestartCheck(const ServiceTable& table,
                  const std::function<bool(const std::string&)>& isRunning,
                  const std::function<bool(const std::string&)>& start) {
  for (const auto& [name, value] : table.installState()) {
    if (value != "true") continue;
    const std::string stopped = table.stoppedByCommand(name);
    if (name.empty() || stopped.empty()) continue;
    if (!isRunning(name) && stopped == "false") start(name);
  }
}

StartServer::StartServer(boost::asio::io_context& ioService)
    : ioService_(ioService), timer_(ioService), strand_(ioService) {}

StartServer::~StartServer() { cancel(); }

std::chrono::milliseconds StartServer::period() {
  const long long ms = WexCommon::testPeriodMillis("WEX_TEST_WATCHDOG_TIMER_MS");
  return std::chrono::milliseconds(ms > 0 ? ms : 20000);
}

void StartServer::cancel() {
  boost::system::error_code ignored;
  timer_.cancel(ignored);
}

void StartServer::ArmWatchTimer() { waitThen(&StartServer::CheckServices); }

void StartServer::CheckServices() {
  RestartCheck(ServiceTable::instance(), IsServiceRunning, StartNamedService);
  waitThen(&StartServer::ArmWatchTimer);
}

void StartServer::waitThen(void (StartServer::*next)()) {
  timer_.expires_after(period());
  timer_.async_wait(boost::asio::bind_executor(strand_, [this, next](const boost::system::error_code& ec) {
    // A cancelled timer ends the chain: the server is stopping.
    if (ec == boost::asio::error::operation_aborted) return;
    (this->*next)();
  }));
}

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
