/*
 * Runs a service body inside a process the manager started and turns POSIX signals into service
 * controls. The thread that calls run becomes the control thread: it loops in an io_context while
 * serviceMain runs on a second thread, and the loop ends once serviceMain returns. The body calls
 * registerCtrlHandler to receive controls and setStatus to report its state; both fail unless run
 * is active. All of them share one static Dispatcher.
 */
#include "common/ServiceDispatcher.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "FileOps.h"
#include "StatusFile.h"

namespace TorvikServer {
namespace WexService {

namespace {

// Nonzero, because registerCtrlHandler returns 0 on failure.
constexpr ServiceDispatcher::StatusHandle kHandle = 1;

// One service per process, as with the Windows dispatcher.
struct Dispatcher {
  // Guards the fields below except statusMutex, which has its own job.
  std::mutex mutex;
  bool running = false;
  std::string name;
  std::string statusPath;
  boost::asio::io_context* io = nullptr;
  ServiceDispatcher::ControlHandler handler;
  // Controls that arrived before a handler was registered, in order of arrival.
  std::vector<uint32_t> pending;
  std::mutex statusMutex;  // status writes from the body and the control thread
};

Dispatcher& dispatcher() {
  static Dispatcher d;
  return d;
}

uint32_t controlForSignal(int sig) {
  switch (sig) {
    // SIGTERM and SIGINT fall to the default and become a stop.
    case SIGUSR1:
      return kControlPause;
    case SIGUSR2:
      return kControlContinue;
    case SIGHUP:
      return kControlParamChange;
    default:
      return kControlStop;
  }
}

// Runs on the dispatcher's thread.
void deliver(uint32_t control) {
  Dispatcher& d = dispatcher();
  ServiceDispatcher::ControlHandler handler;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.handler) {
      d.pending.push_back(control);
      return;
    }
    // Copied so the call below happens without the lock; a handler that calls setStatus would
    // otherwise deadlock on the same mutex.
    handler = d.handler;
  }
  handler(control, 0, nullptr);
}

void waitForSignal(boost::asio::signal_set& signals) {
  // One async_wait yields one signal, so the callback arms the next. Cancelling the set gives an
  // error, which ends the chain.
  signals.async_wait([&signals](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    deliver(controlForSignal(sig));
    waitForSignal(signals);
  });
}

}  // namespace

bool ServiceDispatcher::run(const std::string& serviceName, const ServiceMain& serviceMain,
                            uint32_t& error) {
  const char* envName = std::getenv(kEnvServiceName);
  const char* envFolder = std::getenv(kEnvStateFolder);
  if (!envName || !envFolder || recordFolderName(envName) != recordFolderName(serviceName) ||
      !ServiceControl::validServiceName(serviceName)) {
    error = kErrorFailedServiceControllerConnect;
    return false;
  }
  Dispatcher& d = dispatcher();
  boost::asio::io_context io;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.running) {
      error = kErrorServiceAlreadyRunning;
      return false;
    }
    d.running = true;
    d.name = serviceName;
    d.statusPath = std::string(envFolder) + "/" + recordFolderName(serviceName) + "/status";
    d.io = &io;
  }
  // Programs the service starts itself are not this service.
  ::unsetenv(kEnvServiceName);

  // Registered before the body starts, so an early signal is caught instead of ending the process.
  // The constructor takes at most three signals; add supplies the rest.
  boost::asio::signal_set signals(io, SIGTERM, SIGINT, SIGUSR1);
  signals.add(SIGUSR2);
  signals.add(SIGHUP);
  waitForSignal(signals);
  auto work = boost::asio::make_work_guard(io);
  std::thread body([&] {
    serviceMain({serviceName});
    // Posted so that the guard and signal set are touched on the thread in io.run, which returns
    // once neither holds work.
    boost::asio::post(io, [&] {
      work.reset();
      boost::system::error_code ignored;
      signals.cancel(ignored);
    });
  });
  io.run();
  body.join();
  {
    // The io_context dies with this call, so the shared pointer to it must go too.
    std::lock_guard<std::mutex> lock(d.mutex);
    d.running = false;
    d.io = nullptr;
    d.handler = nullptr;
    d.pending.clear();
  }
  error = kErrorSuccess;
  return true;
}

ServiceDispatcher::StatusHandle ServiceDispatcher::registerCtrlHandler(
    const std::string& serviceName, const ControlHandler& handler, uint32_t& error) {
  Dispatcher& d = dispatcher();
  std::vector<uint32_t> pending;
  boost::asio::io_context* io = nullptr;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (!d.running || recordFolderName(serviceName) != recordFolderName(d.name)) {
      error = kErrorServiceDoesNotExist;
      return 0;
    }
    d.handler = handler;
    pending.swap(d.pending);
    io = d.io;
  }
  // Posted rather than called here, so the handler runs on the dispatcher's thread and not inside
  // the registration.
  for (uint32_t control : pending) boost::asio::post(*io, [control] { deliver(control); });
  error = kErrorSuccess;
  return kHandle;
}

bool ServiceDispatcher::setStatus(StatusHandle handle, const ServiceStatus& status,
                                  uint32_t& error) {
  Dispatcher& d = dispatcher();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    if (handle != kHandle || !d.running) {
      error = 6;  // invalid handle
      return false;
    }
    path = d.statusPath;
  }
  ServiceStatus s = status;
  // The caller's pid is overridden: a status belongs to the process that writes it.
  s.processId = static_cast<int32_t>(::getpid());
  std::lock_guard<std::mutex> lock(d.statusMutex);
  return writeStatusFile(path, s, error);
}

}  // namespace WexService
}  // namespace TorvikServer
