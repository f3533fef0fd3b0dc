// The service adapter of every server executable and its program entry: the
// kit's service object bound to the server's Server facade.
//
// A Server provides
//   int start();  // blocks while the server runs; 0 after a normal stop,
//                 // otherwise the number of the start-up step that failed
//   void stop();  // ends a running start() from another thread
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/CNTService.h"
#include "common/CNTServiceCommandLineInfo.h"

namespace TorvikServer {
namespace WexCommon {

// The two event texts every server reports (the same for all of them).
constexpr const char* kServiceStartEventText = "VoOrgServer start";
constexpr const char* kServiceEndEventText = "VoOrgServer end";
constexpr uint32_t kServiceEventId = 0x40000001;

template <typename Server>
class VoService : public CNTService {
 public:
  explicit VoService(const std::string& name) : CNTService(name, name, 3, name), server_() {}
  ~VoService() override = default;

  void ServiceRun(const std::vector<std::string>&) override {
    ReportStatus(kStartPending, 1, 100, kKeep);
    eventSource().Report(kEventInformation, kServiceEventId, kServiceStartEventText);
    ReportStatus(kRunning, kKeep, kKeep, kKeep);
    const int failedStep = server_.start();
    // A server that could not start ends the service (and the process) with
    // a failure, where it would otherwise look like a clean stop.
    if (failedStep != 0)
      throw CNTServiceTerminateException(WexService::kErrorServiceSpecificError,
                                         static_cast<uint32_t>(failedStep));
  }

  void OnStop() override {
    // Stop pending goes out before the server is told to stop, so it can
    // never overwrite the stopped state the service thread reports after
    // (each report holds the status lock for its whole hand-over).
    ReportStatus(kStopPending, 1, 100, kKeep);
    server_.stop();
    eventSource().Report(kEventInformation, kServiceEventId, kServiceEndEventText);
  }

  void OnPause() override { ReportStatus(kPaused, kKeep, kKeep, kKeep); }

  void OnContinue() override { ReportStatus(kRunning, kKeep, kKeep, kKeep); }

  Server& server() { return server_; }

 private:
  Server server_;
};

// The program entry shared by every server: the process locale, the kit's
// command line, and the exit status (see exitStatusFor). An exception that
// leaves the kit prints its text and ends with a failure status.
int runServiceProgram(const std::function<std::unique_ptr<CNTService>()>& makeService, int argc,
                      char** argv);

// The environment's locale with the classic number format, made global and
// given to boost.filesystem paths. Falls back to the classic locale when the
// environment names one that is not installed.
void setProcessLocale();

template <typename Server>
int serviceMain(const char* serviceName, int argc, char** argv) {
  return runServiceProgram(
      [serviceName] { return std::unique_ptr<CNTService>(new VoService<Server>(serviceName)); },
      argc, argv);
}

}  // namespace WexCommon
}  // namespace TorvikServer
