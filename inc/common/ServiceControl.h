// The service manager of the suite: installed services are records in a
// state folder, started detached with a pid file, stopped with SIGTERM and
// queried through the pid. The service kit, the watchdog and the
// server-control library all go through this one layer, and see the
// Windows-style states and error codes they were written against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/ServiceErrors.h"

namespace TorvikServer {
namespace WexService {

enum ServiceState : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
  kServiceContinuePending = 5,
  kServicePausePending = 6,
  kServicePaused = 7,
};

enum ServiceControlCode : uint32_t {
  kControlStop = 1,
  kControlPause = 2,
  kControlContinue = 3,
  kControlInterrogate = 4,
  kControlShutdown = 5,
  kControlParamChange = 6,
};

enum ServiceAccept : uint32_t {
  kAcceptStop = 1,
  kAcceptPauseContinue = 2,
  kAcceptShutdown = 4,
  kAcceptParamChange = 8,
};

enum ServiceStartType : uint32_t {
  kStartBoot = 0,
  kStartSystem = 1,
  kStartAuto = 2,
  kStartDemand = 3,
  kStartDisabled = 4,
};

constexpr uint32_t kServiceWin32OwnProcess = 16;

// The installed record of a service.
struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::string description;
  // The command line in Windows form: the program path (quoted when it holds
  // a blank) followed by its options; split with splitCommandLine at start.
  std::string commandLine;
  std::string loadOrderGroup;
  std::vector<std::string> dependencies;
  // The Unix account the service runs under; empty for the account of the
  // one who starts it.
  std::string account;
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t startType = kStartDemand;
  uint32_t errorControl = 0;
};

struct ServiceStatus {
  uint32_t serviceType = kServiceWin32OwnProcess;
  uint32_t currentState = kServiceStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  int32_t processId = 0;
};

class ServiceControl {
 public:
  // The folder of the records: the environment's WEX_SERVICE_STATE_DIR when
  // set, else <runtime tree>/var/services, the runtime tree being the folder
  // above the running executable's bin/ folder.
  static std::string defaultStateFolder();

  explicit ServiceControl(std::string stateFolder = defaultStateFolder());

  const std::string& stateFolder() const { return stateFolder_; }

  // Makes sure the state folder exists (the "open the manager" step).
  bool open(uint32_t& error);

  // Service names are plain names (no "/", "\", NUL, "." or "..", at most
  // 256 bytes) and compare without regard to case.
  static bool validServiceName(const std::string& name);

  // The account password, when given, is kept apart from the record in a
  // file only its owner may read; the record never holds it.
  bool createService(const ServiceConfig& config, const std::string& password, uint32_t& error);
  // A running service is marked and removed once it has stopped.
  bool deleteService(const std::string& name, uint32_t& error);
  bool queryConfig(const std::string& name, ServiceConfig& out, uint32_t& error) const;
  bool changeDescription(const std::string& name, const std::string& description,
                         uint32_t& error);
  bool queryStatus(const std::string& name, ServiceStatus& out, uint32_t& error);
  // Launches the service's command line detached (its own session, standard
  // input from /dev/null, output to <record>/output.txt) after its stopped
  // dependencies. Returns once the program has been executed; the service
  // then reports start pending and running itself.
  bool startService(const std::string& name, uint32_t& error);
  // Stop (and shutdown) sends SIGTERM, pause SIGUSR1, continue SIGUSR2,
  // parameter change SIGHUP; interrogate only reads the status. The status
  // after the control goes to status.
  bool controlService(const std::string& name, uint32_t control, ServiceStatus& status,
                      uint32_t& error);
  // The names of every installed service (removing stopped ones that were
  // marked for deletion).
  bool enumerateServices(std::vector<std::string>& names, uint32_t& error);
  // The services that name this one among their dependencies and are not
  // stopped, ascending by name; a dependent's own dependents are its to
  // report. False only when the service is not installed.
  bool activeDependents(const std::string& name, std::vector<std::string>& names,
                        uint32_t& error);

  // Where the service's parameters ("the registry") are kept.
  std::string parametersPath(const std::string& name) const;
  // Where event sources of a log are registered.
  std::string eventLogPath(const std::string& log) const;
  // The record folder of a service (for its output file and tests).
  std::string recordFolder(const std::string& name) const;

  // Windows command-line rules: blanks separate words, double quotes group,
  // backslashes escape only a quote that follows them.
  static std::vector<std::string> splitCommandLine(const std::string& commandLine);
  // One word quoted so that splitCommandLine gives it back whole.
  static std::string quoteArgument(const std::string& word);

 private:
  bool startLocked(const std::string& name, int depth, uint32_t& error);
  bool removeIfMarked(const std::string& name);

  std::string stateFolder_;
};

}  // namespace WexService
}  // namespace TorvikServer
