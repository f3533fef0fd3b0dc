// Installation, removal and control of the installed service, through the
// service layer. None of these runs while the program runs as the service.
#include <pwd.h>

#include "common/CNTService.h"
#include "common/CServiceControl.h"
#include "common/ServiceRegistry.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using namespace WexService;

namespace {

using WaitEnd = CServiceControl::WaitEnd;

// Polls the service's state every pollMs until it is the target or the time
// is up (0xFFFFFFFF: no limit). A failed query ends the wait only with
// endOnQueryError; its error is left in error.
WaitEnd waitForState(ServiceControl& control, const std::string& name, uint32_t target,
                     uint32_t timeoutMs, uint32_t pollMs, bool endOnQueryError, uint32_t& error) {
  CServiceControl service(control);
  if (!service.Open(name, kServiceAllAccess)) {
    error = service.lastError();
    return endOnQueryError ? WaitEnd::QueryFailed : WaitEnd::TimedOut;
  }
  if (pollMs == 0) pollMs = 1;
  const uint64_t polls =
      timeoutMs == 0xFFFFFFFFu ? CServiceControl::kNoPollLimit : uint64_t{timeoutMs} / pollMs + 1;
  return service.WaitForState(target, polls, pollMs, endOnQueryError, error);
}

}  // namespace

bool CNTService::Install(std::string& errorText, uint32_t& error) {
  uint32_t e = 0;
  if (!serviceControl_.open(e)) {
    Scrub(userName_);
    Scrub(password_);
    return Fail(e, errorText, error);
  }

  ServiceConfig config;
  config.name = serviceName_;
  config.displayName = displayName_;
  config.commandLine = binaryPath_;
  config.loadOrderGroup = loadOrderGroup_;
  config.dependencies = dependencies_;
  config.account = userName_;
  config.serviceType = serviceType_;
  config.startType = startType_;
  config.errorControl = errorControl_;
  const bool created = serviceControl_.createService(config, password_, e);
  // The account and password copies go whether or not the record was made.
  Scrub(config.account);
  Scrub(userName_);
  Scrub(password_);
  if (!created) return Fail(e, errorText, error);

  // A failure from here on leaves the created service in place.
  if (eventLogging_ && !InstallEventLogSource(errorText, error)) return false;
  if (!ApplyServiceConfig(serviceName_, errorText, error)) return false;
  if (eventLogging_)
    eventSource_.Report(kEventInformation, MapEventMessageId(0x40000002), displayName_);
  error = kErrorSuccess;
  return true;
}

bool CNTService::InstallEventLogSource(std::string& errorText, uint32_t& error) {
  uint32_t e = 0;
  if (eventMessageFile_.empty()) {
    std::string path = ModulePath(e);
    if (path.empty()) return Fail(e, errorText, error);
    const std::size_t slash = path.find_last_of('/');
    const std::size_t dot = path.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
      path.erase(dot);
    eventMessageFile_ = path + ".DLL";
  }
  ServiceRegistry log(serviceControl_.eventLogPath(eventSource_.logName()));
  const std::string source = eventSource_.sourceName();
  if (!log.writeValue(source, "EventMessageFile", RegistryValue::String(eventMessageFile_), true, e) ||
      !log.writeValue(source, "TypesSupported", RegistryValue::Dword(typesSupported_), true, e) ||
      (categoryCount_ != 0 &&
       !log.writeValue(source, "CategoryCount", RegistryValue::Dword(categoryCount_), true, e)) ||
      (!categoryMessageFile_.empty() &&
       !log.writeValue(source, "CategoryMessageFile", RegistryValue::String(categoryMessageFile_),
                       true, e)) ||
      (!parameterMessageFile_.empty() &&
       !log.writeValue(source, "ParameterMessageFile",
                       RegistryValue::String(parameterMessageFile_), true, e)))
    return Fail(e, errorText, error);

  // The log's list of sources. The registry always had one; here the first
  // source of a log creates it.
  RegistryValue sources;
  uint32_t readError = 0;
  const bool haveList = log.readValue("", "Sources", sources, readError);
  if (!haveList || sources.type == RegistryValue::kMultiString) {
    if (!haveList) sources = RegistryValue::MultiString({});
    bool present = false;
    for (const auto& s : sources.list) present = present || s == source;
    if (!present) {
      sources.list.push_back(source);
      uint32_t ignored = 0;
      log.writeValue("", "Sources", sources, true, ignored);
    }
  }
  error = kErrorSuccess;
  return true;
}

bool CNTService::ApplyServiceConfig(const std::string& serviceName, std::string& errorText,
                                    uint32_t& error) {
  uint32_t e = 0;
  if (!description_.empty() && !serviceControl_.changeDescription(serviceName, description_, e))
    return Fail(e, errorText, error);
  // The other settings have no counterpart in the service layer: asking for
  // one is the call that is not implemented.
  if (sidType_ != 0 || delayedAutoStart_ != 0 || !requiredPrivileges_.empty() ||
      preshutdownTimeout_ != 0 || launchProtected_ != 0)
    return Fail(kErrorCallNotImplemented, errorText, error);
  error = kErrorSuccess;
  return true;
}

bool CNTService::EnableServiceLogonRight(std::string& errorText, uint32_t& error) {
  // Any existing account may run a service here; only the name is checked.
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r(userName_.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found)
    return Fail(kErrorNoneMapped, errorText, error);
  error = kErrorSuccess;
  return true;
}

bool CNTService::ControlServiceAndWait(uint32_t action, uint32_t& error, uint32_t timeoutMs,
                                       uint32_t pollMs) {
  static const uint32_t targets[] = {kRunning, kPaused, kRunning, kStopped};
  static const uint32_t controls[] = {0, kControlPause, kControlContinue, kControlStop};
  static const uint32_t failEvents[] = {0xC000000A, 0xC000000D, 0xC000000C, 0xC000000B};
  std::string text;
  if (action > 3) return Fail(kErrorInvalidParameter, text, error);
  const uint32_t target = targets[action];

  uint32_t e = 0;
  ServiceStatus status;
  if (!serviceControl_.queryStatus(serviceName_, status, e)) {
    ReportErrorEvent(e == kErrorServiceDoesNotExist || e == kErrorInvalidName ? 0xC0000007
                                                                               : 0xC000000F,
                     e);
    return Fail(e, text, error);
  }
  if (status.currentState != target) {
    const bool sent = action == 0
                          ? serviceControl_.startService(serviceName_, e)
                          : serviceControl_.controlService(serviceName_, controls[action], status, e);
    if (!sent) {
      ReportErrorEvent(failEvents[action], e);
      return Fail(e, text, error);
    }
  }
  switch (waitForState(serviceControl_, serviceName_, target, timeoutMs, pollMs, true, e)) {
    case WaitEnd::Reached:
      error = kErrorSuccess;
      return true;
    case WaitEnd::QueryFailed:
      ReportErrorEvent(0xC000000F, e);
      return Fail(e, text, error);
    case WaitEnd::TimedOut:
      break;
  }
  if (eventLogging_)
    eventSource_.ReportInserts(kEventError, MapEventMessageId(0xC000000E),
                               {FormatErrorText(0, kErrorTimeout, true), std::to_string(target)});
  return Fail(kErrorTimeout, text, error);
}

bool CNTService::Uninstall(std::string& errorText, uint32_t& error, uint32_t timeoutMs) {
  uint32_t e = 0;
  ServiceConfig config;
  if (!serviceControl_.queryConfig(serviceName_, config, e)) {
    ReportErrorEvent(0xC0000007, e);
    return Fail(e, errorText, error);
  }
  ServiceStatus status;
  if (serviceControl_.queryStatus(serviceName_, status, e) &&
      status.currentState != kStopped) {
    uint32_t stopError = 0;
    serviceControl_.controlService(serviceName_, kControlStop, status, stopError);
    // A failed control does not end the removal, nor does a failed query;
    // the wait decides.
    if (waitForState(serviceControl_, serviceName_, kStopped, timeoutMs, 250, false, e) !=
        WaitEnd::Reached)
      return Fail(kErrorTimeout, errorText, error);
  }
  if (!serviceControl_.deleteService(serviceName_, e)) {
    ReportErrorEvent(0xC0000008, e);
    return Fail(e, errorText, error);
  }
  if (eventLogging_) {
    // The source was registered under the display name of the install, which
    // the record keeps; a removal without the same SDN: still finds it. A
    // source that is already gone leaves nothing to remove.
    ServiceRegistry log(serviceControl_.eventLogPath(eventSource_.logName()));
    const std::string source = config.displayName.empty() ? eventSource_.sourceName()
                                                           : config.displayName;
    if (!log.deleteSection(source, true, e) && e != kErrorFileNotFound)
      return Fail(e, errorText, error);
    RegistryValue sources;
    uint32_t ignored = 0;
    if (log.readValue("", "Sources", sources, ignored) &&
        sources.type == RegistryValue::kMultiString) {
      for (auto it = sources.list.begin(); it != sources.list.end(); ++it) {
        if (*it == source) {
          sources.list.erase(it);
          log.writeValue("", "Sources", sources, true, ignored);
          break;
        }
      }
    }
  }
  error = kErrorSuccess;
  return true;
}

bool CNTService::EnumerateInstances(std::vector<std::string>& names, uint32_t& error) {
  names.clear();
  uint32_t e = 0;
  std::vector<std::string> all;
  if (!serviceControl_.enumerateServices(all, e)) {
    error = e;
    return false;
  }
  const std::string module = WexUtils::Utils::instance().toUpper(ModulePath(e));
  if (module.empty()) {
    error = e;
    return false;
  }
  for (const auto& name : all) {
    ServiceConfig config;
    if (!serviceControl_.queryConfig(name, config, e)) continue;
    if (WexUtils::Utils::instance().toUpper(config.commandLine).find(module) != std::string::npos)
      names.push_back(name);
  }
  error = kErrorSuccess;
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
