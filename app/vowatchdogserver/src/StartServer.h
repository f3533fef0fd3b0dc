// The watchdog's restart timer: a check 20 seconds after start-up, then one
// every 40 seconds (each check waits 20 seconds to re-arm, and the arming
// waits another 20), on a strand of its own so two checks never overlap.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/steady_timer.hpp>

namespace TorvikServer {
namespace VoWatchDogServer {

class ServiceTable;

// The restart check over the install state, in name order: a service
// listed exactly "true", one of the eleven, not stopped by command and not
// running is started. The outcome of a start is not looked at; the next
// check tries again.
void RestartCheck(const ServiceTable& table,
                  const std::function<bool(const std::string&)>& isRunning,
                  const std::function<bool(const std::string&)>& start);

class StartServer {
 public:
  explicit StartServer(boost::asio::io_context& ioService);
  virtual ~StartServer();
  StartServer(const StartServer&) = delete;
  StartServer& operator=(const StartServer&) = delete;

  // Waits one period, then runs CheckServices.
  void ArmWatchTimer();
  // Runs the restart check, then waits one period before ArmWatchTimer.
  void CheckServices();
  void cancel();

  // 20 s; WEX_TEST_WATCHDOG_TIMER_MS shortens it for tests.
  static std::chrono::milliseconds period();

 private:
  void waitThen(void (StartServer::*next)());

  boost::asio::io_context& ioService_;
  boost::asio::steady_timer timer_;
  boost::asio::io_context::strand strand_;
};

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
