// The service kit: the base of every server's service object. It runs the
// service body under the service layer (ServiceControl) or in the console,
// reports the service state, turns controls into hooks, writes events to
// syslog, and installs, removes and controls the installed service.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/ServiceControl.h"
#include "common/ServiceDispatcher.h"

namespace TorvikServer {
namespace WexCommon {

class CNTServiceCommandLineInfo;

// Thrown by a service body to end the service with these exit codes.
class CNTServiceTerminateException {
 public:
  CNTServiceTerminateException(uint32_t win32ExitCode, uint32_t serviceSpecificExitCode)
      : win32ExitCode_(win32ExitCode), serviceSpecificExitCode_(serviceSpecificExitCode) {}
  uint32_t win32ExitCode() const { return win32ExitCode_; }
  uint32_t serviceSpecificExitCode() const { return serviceSpecificExitCode_; }

 private:
  uint32_t win32ExitCode_;
  uint32_t serviceSpecificExitCode_;
};

enum EventType : uint16_t {
  kEventError = 1,
  kEventWarning = 2,
  kEventInformation = 4,
  kEventAuditSuccess = 8,
  kEventAuditFailure = 16,
};

// The event log: syslog(3) with the service name as identity. Each report
// opens and closes the log, as the Windows source registered and
// deregistered itself per report.
class EventLogSource {
 public:
  struct Event {
    std::string source;
    uint16_t type;
    uint32_t id;
    std::vector<std::string> inserts;
  };
  // The writer of every report in the process; syslog unless replaced (tests
  // replace it to read the events back). An empty function restores syslog.
  using Writer = std::function<void(const Event&)>;
  static void setWriter(Writer writer);

  EventLogSource() = default;
  EventLogSource(const EventLogSource&) = delete;
  EventLogSource& operator=(const EventLogSource&) = delete;

  // The registered source (the display name) and the syslog identity (the
  // service name).
  void setSourceName(const std::string& name);
  std::string sourceName() const;
  void setIdentity(const std::string& identity);
  const std::string& logName() const { return logName_; }

  bool Report(uint16_t type, uint32_t eventId, const std::string& text);
  bool ReportWithNumber(uint16_t type, uint32_t eventId, const std::string& text,
                        uint32_t number, bool hex);
  bool ReportInserts(uint16_t type, uint32_t eventId, const std::vector<std::string>& inserts);

 private:
  std::string machineName_;
  std::string sourceName_;
  std::string identity_;
  std::string logName_ = "Application";
  mutable std::recursive_mutex lock_;
};

class CNTService {
 public:
  // Windows service states, controls and accepted-control bits.
  enum : uint32_t {
    kStopped = 1,
    kStartPending = 2,
    kStopPending = 3,
    kRunning = 4,
    kContinuePending = 5,
    kPausePending = 6,
    kPaused = 7,
  };
  static constexpr uint32_t kKeep = 0xFFFFFFFFu;  // "-1": keep the previous value

  CNTService(const std::string& serviceName, const std::string& displayName,
             uint32_t controlsAccepted, const std::string& description);
  virtual ~CNTService();
  CNTService(const CNTService&) = delete;
  CNTService& operator=(const CNTService&) = delete;

  // The process-wide service object: the last one constructed.
  static CNTService* runningInstance();

  // The process's arguments, the program first (main hands them over).
  void SetArguments(const std::vector<std::string>& args) { arguments_ = args; }
  const std::vector<std::string>& Arguments() const { return arguments_; }

  // ---- registry parameters: an ini file per service in the state folder --
  virtual bool WriteParameterString(const std::string& section, const std::string* name,
                                    const std::string* value);
  virtual bool WriteParameterDword(const std::string& section, const std::string& name,
                                   uint32_t value);
  virtual bool WriteParameterMultiString(const std::string& section, const std::string& name,
                                         const std::vector<std::string>& value);
  virtual bool WriteParameterBinary(const std::string& section, const std::string& name,
                                    const std::string& value);
  virtual std::string ReadParameterString(const std::string& section, const std::string& name,
                                          const std::string& defaultValue);
  virtual uint32_t ReadParameterDword(const std::string& section, const std::string& name,
                                      uint32_t defaultValue);
  virtual bool ReadParameterMultiString(const std::string& section, const std::string& name,
                                        std::vector<std::string>& value);
  virtual bool ReadParameterBinary(const std::string& section, const std::string& name,
                                   std::string& value);

  // ---- command line -------------------------------------------------------
  virtual void ParseCommandLine(CNTServiceCommandLineInfo& info);
  virtual uint32_t ProcessShellCommand(CNTServiceCommandLineInfo& info);

  // ---- status ---------------------------------------------------------------
  virtual bool ReportStatus(uint32_t state, uint32_t checkPoint = kKeep,
                            uint32_t waitHint = kKeep, uint32_t controlsAccepted = kKeep);
  virtual bool ReportCurrentStatus();
  virtual bool RegisterCtrlHandler();
  virtual uint32_t HandleControl(uint32_t control, uint32_t eventType, void* eventData);

  // ---- the body and its hooks -----------------------------------------------
  virtual void ServiceRun(const std::vector<std::string>& args);
  virtual void OnStop();
  virtual void OnPause();
  virtual void OnContinue();
  virtual void OnInterrogate();
  virtual void OnShutdown();
  virtual void OnParamChange();
  virtual uint32_t OnHardwareProfileChange(uint32_t eventType, void* eventData);
  virtual uint32_t OnPowerEvent(uint32_t eventType, void* eventData);
  virtual void OnNetBindAdd();
  virtual void OnNetBindRemove();
  virtual void OnNetBindEnable();
  virtual void OnNetBindDisable();
  virtual uint32_t OnDeviceEvent(uint32_t eventType, void* eventData);
  virtual void OnUserDefinedControl(uint32_t control);
  virtual void OnSessionChange(uint32_t eventType, void* eventData);
  virtual void OnPreShutdown();
  virtual void OnTimeChange(uint32_t eventType, void* eventData);
  virtual void OnTriggerEvent(uint32_t eventType, void* eventData);

  // ---- running --------------------------------------------------------------
  // Under the service layer; false with the error when the program was not
  // started by it as this service.
  virtual bool RunAsService(uint32_t& error);
  virtual bool ControlServiceAndWait(uint32_t action, uint32_t& error, uint32_t timeoutMs,
                                     uint32_t pollMs);
  virtual bool Install(std::string& errorText, uint32_t& error);
  virtual bool Uninstall(std::string& errorText, uint32_t& error, uint32_t timeoutMs);
  virtual void RunInConsole();
  virtual void ShowHelp();
  virtual void DisplayMessage(const std::string& text);
  virtual void TraceMessage(const std::string& text);
  virtual void OutputTrace(const std::string& text);
  virtual std::string FormatMessageWithInserts(uint32_t messageId, const std::string& first,
                                               const std::string& second);
  virtual std::string FormatMessageWithInsert(uint32_t messageId, const std::string& text);
  virtual bool EnumerateInstances(std::vector<std::string>& names, uint32_t& error);
  virtual bool QueryDynamicInformation(uint32_t level, void** info);
  virtual void ServiceMain(const std::vector<std::string>& args);
  virtual std::string FormatErrorText(uint32_t messageId, uint32_t errorCode, bool forEventLog);
  virtual uint32_t MapErrorMessageId(uint32_t messageId);
  virtual uint32_t MapEventMessageId(uint32_t eventId);
  virtual std::string GetSystemErrorText(uint32_t errorCode);
  virtual bool SetStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                         uint32_t controlsAccepted, uint32_t win32ExitCode,
                         uint32_t serviceSpecificExitCode);
  virtual bool BuildDependencyList(std::string& out);
  virtual bool ConsoleCtrlHandler(uint32_t ctrlType);
  virtual bool InstallEventLogSource(std::string& errorText, uint32_t& error);
  virtual bool ApplyServiceConfig(const std::string& serviceName, std::string& errorText,
                                  uint32_t& error);
  virtual bool EnableServiceLogonRight(std::string& errorText, uint32_t& error);

  // ---- state, for the adapter and tests ------------------------------------
  const std::string& serviceName() const { return serviceName_; }
  const std::string& displayName() const { return displayName_; }
  const std::string& description() const { return description_; }
  uint32_t currentState() const;
  uint32_t checkPoint() const;
  uint32_t waitHint() const;
  uint32_t controlsAccepted() const;
  // What the last SetStatus sent (or would have sent, in the console).
  WexService::ServiceStatus lastReportedStatus() const;
  std::recursive_mutex& statusLock() { return statusLock_; }
  EventLogSource& eventSource() { return eventSource_; }
  WexService::ServiceControl& serviceControl() { return serviceControl_; }
  // The exit codes the last run of the body ended with.
  uint32_t serviceExitCode() const { return serviceExitCode_; }
  uint32_t serviceSpecificExitCode() const { return serviceSpecificCode_; }
  // The error of the last parameter or dynamic-information call (Windows'
  // last error): 13 for a value of another type, 2 for a missing one.
  uint32_t LastError() const { return lastError_; }

  // Fields the command line and the adapter set (Windows kit names).
  std::string serviceName_;
  std::string displayName_;
  std::string description_;
  uint32_t controlsAccepted_;
  uint32_t serviceType_ = 16;
  uint32_t startType_ = 3;
  uint32_t errorControl_ = 0;
  std::string loadOrderGroup_;
  std::string userName_;
  std::string password_;
  std::vector<std::string> dependencies_;
  std::string binaryPath_;
  uint32_t eventLogging_ = 1;
  uint32_t displayMode_ = 4;
  uint32_t eventMode_ = 1;
  uint32_t typesSupported_ = 7;
  uint32_t categoryCount_ = 0;
  std::string eventMessageFile_;
  std::string categoryMessageFile_;
  std::string parameterMessageFile_;
  uint32_t delayedAutoStart_ = 0;
  uint32_t sidType_ = 0;
  uint32_t preshutdownTimeout_ = 0;
  uint32_t launchProtected_ = 0;
  std::vector<std::string> requiredPrivileges_;
  uint32_t flushParameters_ = 1;
  uint32_t allowNameOverride_ = 0;
  uint32_t allowDisplayNameOverride_ = 0;
  uint32_t allowDescriptionOverride_ = 0;
  uint32_t allowExtraCommandLine_ = 0;

 protected:
  // The module's own path (/proc/self/exe); empty when it cannot be read.
  static std::string ModulePath(uint32_t& error);
  // Fails an operation: the error, its user-mode text, and a trace.
  bool Fail(uint32_t error, std::string& errorText, uint32_t& errorOut);
  void ReportErrorEvent(uint32_t eventId, uint32_t error);
  static void Scrub(std::string& secret);

 private:
  uint32_t currentState_ = 1;
  uint32_t checkPoint_ = 0;
  uint32_t waitHint_ = 0;
  WexService::ServiceDispatcher::StatusHandle statusHandle_ = 0;
  WexService::ServiceStatus lastStatus_;
  mutable std::recursive_mutex statusLock_;
  EventLogSource eventSource_;
  WexService::ServiceControl serviceControl_;
  std::vector<std::string> arguments_;
  uint32_t serviceExitCode_ = 0;
  uint32_t serviceSpecificCode_ = 0;
  uint32_t lastError_ = 0;
  bool reReporting_ = false;  // under statusLock_
};

}  // namespace WexCommon
}  // namespace TorvikServer
