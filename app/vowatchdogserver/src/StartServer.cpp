#include "StartServer.h"

#include <algorithm>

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
    if (name.empty() || !table.isKnownService(name) || isRunning(name)) continue;
    // The mark is read after the state and held to the end of the start: a
    // stop by command that landed before the state was read has set it, and
    // one landing now waits for the start and then stops the service.
    const auto control = table.holdControl(name);
    if (table.stoppedByCommand(name) == "false") start(name);
  }
}

namespace {

std::atomic<bool> manualClock{false};
std::atomic<WatchClock::rep> manualTicks{0};

}  // namespace

WatchClock::time_point WatchClock::now() noexcept {
  if (manualClock.load()) return time_point(duration(manualTicks.load()));
  return time_point(std::chrono::steady_clock::now().time_since_epoch());
}

void WatchClock::setManual(bool on) {
  manualTicks.store(0);
  manualClock.store(on);
}

void WatchClock::advance(duration by) { manualTicks.fetch_add(by.count()); }

WatchClock::duration WatchWaitTraits::to_wait_duration(const WatchClock::duration& d) {
  if (!manualClock.load()) return d;
  return std::min<WatchClock::duration>(d, std::chrono::milliseconds(1));
}

WatchClock::duration WatchWaitTraits::to_wait_duration(const WatchClock::time_point& t) {
  return to_wait_duration(t - WatchClock::now());
}

StartServer::StartServer(boost::asio::io_context& ioService, std::function<void()> check)
    : ioService_(ioService), timer_(ioService), strand_(ioService), check_(std::move(check)) {
  if (!check_)
    check_ = [] { RestartCheck(ServiceTable::instance(), IsServiceRunning, StartNamedService); };
}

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
  check_();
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
