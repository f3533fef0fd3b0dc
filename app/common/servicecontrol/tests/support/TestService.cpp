// A program the service-layer tests install and start. Its options:
//   --exit N        report stopped with service-specific exit code N (Win32 1066)
//   --ignore-stop   accept stop but never stop (for time-outs)
//   --no-report     never talk to the dispatcher: sleep until killed
//   --crash         report running, then abort
//   --pending       stay start pending (wait hint 0) without progress
//   --progress      stay start pending, advancing the check point every
//                   100 ms with a wait hint of 500 ms
//   --args FILE     write the arguments it was given to FILE
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "common/ServiceDispatcher.h"

using namespace TorvikServer::WexService;

namespace {

std::mutex mutex;
std::condition_variable changed;
bool stopRequested = false;
ServiceDispatcher::StatusHandle handle = 0;
uint32_t exitCode = 0;
bool ignoreStop = false;
bool crash = false;

enum class Pending { None, Still, Progress } pending = Pending::None;

void report(uint32_t state, uint32_t controls, uint32_t win32 = 0, uint32_t specific = 0,
            uint32_t checkPoint = 0, uint32_t waitHint = 0) {
  ServiceStatus s;
  s.currentState = state;
  s.checkPoint = checkPoint;
  s.waitHint = waitHint;
  s.controlsAccepted = state == kServiceRunning || state == kServicePaused ? controls : 0;
  s.win32ExitCode = win32;
  s.serviceSpecificExitCode = specific;
  uint32_t error = 0;
  ServiceDispatcher::setStatus(handle, s, error);
}

uint32_t onControl(uint32_t control, uint32_t, void*) {
  const uint32_t accepted = kAcceptStop | kAcceptPauseContinue;
  switch (control) {
    case kControlStop:
      if (ignoreStop) return 0;
      report(kServiceStopPending, accepted);
      {
        std::lock_guard<std::mutex> lock(mutex);
        stopRequested = true;
      }
      changed.notify_all();
      break;
    case kControlPause:
      report(kServicePaused, accepted);
      break;
    case kControlContinue:
      report(kServiceRunning, accepted);
      break;
    default:
      break;
  }
  return 0;
}

void serviceMain(const std::vector<std::string>& args) {
  uint32_t error = 0;
  handle = ServiceDispatcher::registerCtrlHandler(args.at(0), onControl, error);
  report(kServiceStartPending, 0, 0, 0, 0, pending == Pending::Progress ? 500 : 0);
  if (pending != Pending::None) {
    // Never running; the tests end it with SIGKILL.
    for (uint32_t checkPoint = 1;; ++checkPoint) {
      ::usleep(100 * 1000);
      if (pending == Pending::Progress) report(kServiceStartPending, 0, 0, 0, checkPoint, 500);
    }
  }
  report(kServiceRunning, kAcceptStop | kAcceptPauseContinue);
  if (crash) std::abort();
  std::unique_lock<std::mutex> lock(mutex);
  changed.wait(lock, [] { return stopRequested; });
  if (exitCode != 0)
    report(kServiceStopped, 0, kErrorServiceSpecificError, exitCode);
  else
    report(kServiceStopped, 0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = "TestService";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exit" && i + 1 < argc) exitCode = static_cast<uint32_t>(std::atoi(argv[++i]));
    else if (a == "--ignore-stop") ignoreStop = true;
    else if (a == "--crash") crash = true;
    else if (a == "--pending") pending = Pending::Still;
    else if (a == "--progress") pending = Pending::Progress;
    else if (a == "--name" && i + 1 < argc) name = argv[++i];
    else if (a == "--args" && i + 1 < argc) {
      std::ofstream out(argv[++i]);
      for (int j = 0; j < argc; ++j) out << argv[j] << "\n";
    } else if (a == "--no-report") {
      for (;;) ::pause();
    }
  }
  uint32_t error = 0;
  if (!ServiceDispatcher::run(name, serviceMain, error)) {
    std::cout << "dispatcher failed " << error << std::endl;
    return static_cast<int>(error & 0xFF);
  }
  return 0;
}
