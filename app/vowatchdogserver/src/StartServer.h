// The watchdog's restart timer: a check 20 seconds after start-up, then one
// every 40 seconds (each check waits 20 seconds to re-arm, and the arming
// waits another 20), on a strand of its own so two checks never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>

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

// The restart timer's clock: the steady clock, unless a test took it over
// with setManual, after which it shows only what the test adds with
// advance. Production code never calls the setters.
struct WatchClock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<WatchClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  // Tests: on, the clock stands at zero until advance moves it; off, it is
  // the steady clock again.
  static void setManual(bool on);
  static void advance(duration by);
};

// A manual clock moves only when the test moves it, so the timer looks at
// it again every millisecond instead of sleeping the whole wait.
struct WatchWaitTraits {
  static WatchClock::duration to_wait_duration(const WatchClock::duration& d);
  static WatchClock::duration to_wait_duration(const WatchClock::time_point& t);
};

using WatchTimer = boost::asio::basic_waitable_timer<WatchClock, WatchWaitTraits>;

class StartServer {
 public:
  // check: what a check does; by default RestartCheck over the service
  // table with the service layer.
  explicit StartServer(boost::asio::io_context& ioService, std::function<void()> check = {});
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
  WatchTimer timer_;
  boost::asio::io_context::strand strand_;
  std::function<void()> check_;
};

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
