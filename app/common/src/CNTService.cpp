/*
 * Carries a service through its life: it reads the command line, installs, controls or removes the
 * service, or runs its body under the dispatcher or in a console. ParseCommandLine fills the
 * command info and ProcessShellCommand acts on it. In a service run the dispatcher calls
 * ServiceMain, which registers HandleControl and then runs ServiceRun, while controls arrive
 * through HandleControl and end in the On... hooks. Every state change goes through SetStatus,
 * whose recursive lock guards the state shared by the body and the control handler. Parameters are
 * kept in a registry file found through the service name.
 */
#include "common/CNTService.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <iostream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "common/CNTServiceCommandLineInfo.h"
#include "common/ServiceRegistry.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using namespace WexService;

namespace {

// The instance that console events are sent to. The one constructed last wins.
std::atomic<CNTService*> g_runningInstance{nullptr};

// States in which nothing is in progress. SetStatus clears the check point and wait hint for them,
// and only in them does it report any accepted controls.
bool isStable(uint32_t state) {
  return state == CNTService::kStopped || state == CNTService::kRunning ||
         state == CNTService::kPaused;
}

// Console events of the Windows console, raised here by signals.
constexpr uint32_t kCtrlC = 0;
// Both values are within the range that ConsoleCtrlHandler takes, so each of the three signals
// ends in OnStop.
constexpr uint32_t kCtrlClose = 2;

// Turns SIGINT, SIGTERM and SIGHUP into console events on a thread of its own
// for as long as it lives.
class ConsoleSignals {
 public:
  explicit ConsoleSignals(CNTService& service)
      : signals_(io_, SIGINT, SIGTERM, SIGHUP), service_(service) {
    // The wait must be queued before the thread starts, because io_.run() returns at once when it
    // has no work and no signal would ever be seen.
    wait();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ConsoleSignals() {
    // stop() makes run() return, and join() then waits for a handler that is still busy, so the
    // service is not called after this object is gone. A std::thread destroyed without the join
    // would terminate the process.
    io_.stop();
    thread_.join();
  }

 private:
  void wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
      // An error means that the wait was called off, so it is not queued again.
      if (ec) return;
      service_.ConsoleCtrlHandler(sig == SIGINT ? kCtrlC : kCtrlClose);
      // One async_wait delivers one signal only. Without this call a second Ctrl+C would not reach
      // the service.
      wait();
    });
  }

  // The order of the members matters: signals_ is built on io_, and thread_ is started in the
  // constructor body, when all the others are ready.
  boost::asio::io_context io_;
  boost::asio::signal_set signals_;
  CNTService& service_;
  std::thread thread_;
};

// A quote inside the text counts too, so that such a path also goes through the quoting in
// ProcessShellCommand.
bool hasBlank(const std::string& s) { return s.find_first_of(" \t\"") != std::string::npos; }

}  // namespace

CNTService::CNTService(const std::string& serviceName, const std::string& displayName,
                       uint32_t controlsAccepted, const std::string& description)
    : serviceName_(serviceName),
      displayName_(displayName),
      description_(description),
      controlsAccepted_(controlsAccepted) {
  // Events use the display name as their source and the service name as their identity.
  // ProcessShellCommand sets both again when a name is overridden.
  eventSource_.setSourceName(displayName_);
  eventSource_.setIdentity(serviceName_);
  g_runningInstance.store(this);
}

CNTService::~CNTService() {
  Scrub(password_);
  CNTService* self = this;
  // Clears the pointer only if it still names this object, so an instance constructed later stays
  // registered.
  g_runningInstance.compare_exchange_strong(self, nullptr);
}

CNTService* CNTService::runningInstance() { return g_runningInstance.load(); }

// ---- registry parameters -----------------------------------------------------

bool CNTService::WriteParameterString(const std::string& section, const std::string* name,
                                      const std::string* value) {
  // Opened anew for each call from the current serviceName_, so an overridden name leads to the
  // parameters of that service.
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  // A null name deletes the whole section and a null value deletes one entry. An empty string is
  // different: it is stored as a value.
  if (!name) return reg.deleteSection(section, flushParameters_ != 0, lastError_);
  if (!value) return reg.deleteValue(section, *name, flushParameters_ != 0, lastError_);
  return reg.writeValue(section, *name, RegistryValue::String(*value), flushParameters_ != 0,
                        lastError_);
}

bool CNTService::WriteParameterDword(const std::string& section, const std::string& name,
                                     uint32_t value) {
  // A non-zero flushParameters_ passes true as the flush argument, here as in the other writers.
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  return reg.writeValue(section, name, RegistryValue::Dword(value), flushParameters_ != 0,
                        lastError_);
}

bool CNTService::WriteParameterMultiString(const std::string& section, const std::string& name,
                                           const std::vector<std::string>& value) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  return reg.writeValue(section, name, RegistryValue::MultiString(value), flushParameters_ != 0,
                        lastError_);
}

bool CNTService::WriteParameterBinary(const std::string& section, const std::string& name,
                                      const std::string& value) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  return reg.writeValue(section, name, RegistryValue::Binary(value), flushParameters_ != 0,
                        lastError_);
}

std::string CNTService::ReadParameterString(const std::string& section, const std::string& name,
                                            const std::string& defaultValue) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  RegistryValue v;
  // Any failed read gives the default, with the reason left in lastError_.
  if (!reg.readValue(section, name, v, lastError_)) return defaultValue;
  // Both string types are accepted and the text is returned as stored; nothing is expanded here.
  if (v.type != RegistryValue::kString && v.type != RegistryValue::kExpandString) {
    lastError_ = kErrorInvalidData;
    return defaultValue;
  }
  return v.text;
}

uint32_t CNTService::ReadParameterDword(const std::string& section, const std::string& name,
                                        uint32_t defaultValue) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  RegistryValue v;
  if (!reg.readValue(section, name, v, lastError_)) return defaultValue;
  // A value of another type is not converted: a string "5" gives the default and
  // kErrorInvalidData, not 5.
  if (v.type != RegistryValue::kDword) {
    lastError_ = kErrorInvalidData;
    return defaultValue;
  }
  return v.number;
}

bool CNTService::ReadParameterMultiString(const std::string& section, const std::string& name,
                                          std::vector<std::string>& value) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  RegistryValue v;
  if (!reg.readValue(section, name, v, lastError_)) return false;
  if (v.type != RegistryValue::kMultiString) {
    lastError_ = kErrorInvalidData;
    return false;
  }
  // Assigned only after a successful read with the right type, so on failure the caller's list
  // keeps what it held.
  value = v.list;
  return true;
}

bool CNTService::ReadParameterBinary(const std::string& section, const std::string& name,
                                     std::string& value) {
  ServiceRegistry reg(serviceControl_.parametersPath(serviceName_));
  RegistryValue v;
  if (!reg.readValue(section, name, v, lastError_)) return false;
  if (v.type != RegistryValue::kBinary) {
    lastError_ = kErrorInvalidData;
    return false;
  }
  // As with the list, value is untouched on every failing path above.
  value = v.bytes;
  return true;
}

// ---- status ----------------------------------------------------------------------

bool CNTService::ReportStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                              uint32_t controlsAccepted) {
  // The exit codes are 0 here, so a stop with a failure code has to be reported through SetStatus
  // directly.
  return SetStatus(state, checkPoint, waitHint, controlsAccepted, 0, 0);
}

// Sends the present state again with the stored check point, wait hint and controls, which kKeep
// leaves as they are. The lock is held across the call so that no other thread's report can run
// while reReporting_ is set; SetStatus takes it a second time, which the recursive mutex allows.
bool CNTService::ReportCurrentStatus() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  // Reporting stopped again keeps the exit codes it was reported with.
  reReporting_ = true;
  const bool ok = ReportStatus(currentState_, kKeep, kKeep, kKeep);
  reReporting_ = false;
  return ok;
}

bool CNTService::SetStatus(uint32_t state, uint32_t checkPoint, uint32_t waitHint,
                           uint32_t controlsAccepted, uint32_t win32ExitCode,
                           uint32_t serviceSpecificExitCode) {
  // The report itself stays under the lock: the status is one file that a
  // later report replaces, so two threads must not hand it over out of order.
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  currentState_ = state;
  // Progress values make sense only while a change is under way. Running reported with check point
  // 3 and wait hint 500 is stored as 0 and 0.
  if (isStable(state)) {
    checkPoint_ = 0;
    waitHint_ = 0;
  } else {
    if (checkPoint != kKeep) checkPoint_ = checkPoint;
    if (waitHint != kKeep) waitHint_ = waitHint;
  }
  // Remembered in pending states too, although the report below shows 0 there. A mask passed with
  // a pending state thus takes effect at the next stable one.
  if (controlsAccepted != kKeep) controlsAccepted_ = controlsAccepted;

  ServiceStatus s;
  s.serviceType = kServiceWin32OwnProcess;
  s.currentState = state;
  s.controlsAccepted = isStable(state) ? controlsAccepted_ : 0;
  s.checkPoint = checkPoint_;
  s.waitHint = waitHint_;
  if (state == kStopped) {
    // HandleControl repeats the status after its hook, possibly after ServiceMain has already
    // reported stopped with, say, 1066 and 7. That repeat passes 0 and 0, so the codes of the
    // first report are taken over instead of being wiped out.
    const bool again = reReporting_ && lastStatus_.currentState == kStopped;
    s.win32ExitCode = again ? lastStatus_.win32ExitCode : win32ExitCode;
    s.serviceSpecificExitCode = again ? lastStatus_.serviceSpecificExitCode : serviceSpecificExitCode;
  }
  // Stored before the handle is checked, so in a console run, where no handle is registered, the
  // getters still follow the state although the result is false.
  lastStatus_ = s;
  if (!statusHandle_) return false;
  uint32_t error = 0;
  return ServiceDispatcher::setStatus(statusHandle_, s, error);
}

uint32_t CNTService::currentState() const {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  return currentState_;
}

uint32_t CNTService::checkPoint() const {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  return checkPoint_;
}

uint32_t CNTService::waitHint() const {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  return waitHint_;
}

// Gives the remembered mask, which can differ from the last report, since a pending state is
// reported with 0.
uint32_t CNTService::controlsAccepted() const {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  return controlsAccepted_;
}

// Returns a copy made under the lock, so its fields belong to one and the same report.
ServiceStatus CNTService::lastReportedStatus() const {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  return lastStatus_;
}

// The handler keeps this, so the object must live as long as the dispatcher can deliver controls.
// A zero handle means failure and makes SetStatus return false from then on.
bool CNTService::RegisterCtrlHandler() {
  std::lock_guard<std::recursive_mutex> lock(statusLock_);
  uint32_t error = 0;
  statusHandle_ = ServiceDispatcher::registerCtrlHandler(
      serviceName_,
      [this](uint32_t control, uint32_t eventType, void* eventData) {
        return HandleControl(control, eventType, eventData);
      },
      error);
  return statusHandle_ != 0;
}

// Maps a control code to its hook. Only the device, hardware profile and power hooks have a result
// to hand back; the other codes return 0.
uint32_t CNTService::HandleControl(uint32_t control, uint32_t eventType, void* eventData) {
  uint32_t result = 0;
  switch (control) {
    case 1: OnStop(); break;
    case 2: OnPause(); break;
    case 3: OnContinue(); break;
    case 4: OnInterrogate(); break;
    case 5: OnShutdown(); break;
    case 6: OnParamChange(); break;
    case 7: OnNetBindAdd(); break;
    case 8: OnNetBindRemove(); break;
    case 9: OnNetBindEnable(); break;
    case 10: OnNetBindDisable(); break;
    case 11: result = OnDeviceEvent(eventType, eventData); break;
    case 12: result = OnHardwareProfileChange(eventType, eventData); break;
    case 13: result = OnPowerEvent(eventType, eventData); break;
    case 14: OnSessionChange(eventType, eventData); break;
    case 15: OnPreShutdown(); break;
    case 16: OnTimeChange(eventType, eventData); break;
    case 32: OnTriggerEvent(eventType, eventData); break;
    // Takes each code without a case above, not just a range set aside for user codes.
    default: OnUserDefinedControl(control); break;
  }
  // Done after every hook, so the manager learns the state that the hook left behind even if the
  // hook reported nothing itself.
  ReportCurrentStatus();
  return result;
}

// ---- the body and its hooks ----------------------------------------------------

void CNTService::ServiceRun(const std::vector<std::string>&) {}

// Only writes an event, and only when logging is on. It neither changes the state nor makes
// ServiceRun return, so a service with a long-running body has to arrange that in its own hook.
void CNTService::OnStop() {
  if (eventLogging_) eventSource_.Report(kEventInformation, MapEventMessageId(0x40000003), displayName_);
}

void CNTService::OnPause() {
  if (eventLogging_) eventSource_.Report(kEventInformation, MapEventMessageId(0x40000004), displayName_);
}

void CNTService::OnContinue() {
  if (eventLogging_) eventSource_.Report(kEventInformation, MapEventMessageId(0x40000005), displayName_);
}

// HandleControl reports once more after this hook. The repeat is harmless because it carries the
// same stored values.
void CNTService::OnInterrogate() { ReportCurrentStatus(); }

void CNTService::OnShutdown() {
  if (eventLogging_) eventSource_.Report(kEventInformation, MapEventMessageId(0x40000009), displayName_);
}

void CNTService::OnParamChange() {}
uint32_t CNTService::OnHardwareProfileChange(uint32_t, void*) { return 0; }
uint32_t CNTService::OnPowerEvent(uint32_t, void*) { return 0; }
void CNTService::OnNetBindAdd() {}
void CNTService::OnNetBindRemove() {}
void CNTService::OnNetBindEnable() {}
void CNTService::OnNetBindDisable() {}
uint32_t CNTService::OnDeviceEvent(uint32_t, void*) { return 0; }
void CNTService::OnUserDefinedControl(uint32_t) {}
void CNTService::OnSessionChange(uint32_t, void*) {}
void CNTService::OnPreShutdown() {}
void CNTService::OnTimeChange(uint32_t, void*) {}
void CNTService::OnTriggerEvent(uint32_t, void*) {}

// ---- running --------------------------------------------------------------------

bool CNTService::RunAsService(uint32_t& error) {
  // The result tells only whether the dispatcher ran. How the body ended is left in
  // serviceExitCode_ by ServiceMain.
  return ServiceDispatcher::run(
      serviceName_, [this](const std::vector<std::string>& args) { ServiceMain(args); }, error);
}

void CNTService::ServiceMain(const std::vector<std::string>& args) {
  // Comes first because SetStatus can hand nothing over without the handle.
  RegisterCtrlHandler();
  uint32_t win32 = 0;
  uint32_t specific = 0;
  try {
    ServiceRun(args);
  } catch (const CNTServiceTerminateException& e) {
    win32 = e.win32ExitCode();
    specific = e.serviceSpecificExitCode();
  }
  // Kept beyond the report because ProcessShellCommand returns the code as the result of the
  // process once the dispatcher is done.
  serviceExitCode_ = win32;
  serviceSpecificCode_ = specific;
  SetStatus(kStopped, 0, 0, 0, win32, specific);
}

// Runs the body in the foreground with the arguments it would get as a service: the console
// switches are taken out, while the program name at index 0 is always kept.
void CNTService::RunInConsole() {
  std::vector<std::string> args;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (i > 0) {
      // The upper-case copy serves the comparison only; an argument that stays is passed on in its
      // own spelling.
      const std::string a = WexUtils::Utils::instance().toUpper(arguments_[i]);
      if (!a.empty() && (a[0] == '-' || a[0] == '/') &&
          CNTServiceCommandLineInfo::isConsoleSwitch(a.substr(1)))
        continue;
    }
    args.push_back(arguments_[i]);
  }
  // Lives exactly as long as the body runs. If ServiceRun throws, unwinding still stops and joins
  // the signal thread before the exception reaches ProcessShellCommand.
  ConsoleSignals signals(*this);
  ServiceRun(args);
}

// Called on the signal thread, so OnStop runs while ServiceRun is still busy on another one. The
// stop goes to the registered instance, which need not be this object, and types above 2 are left
// unhandled.
bool CNTService::ConsoleCtrlHandler(uint32_t ctrlType) {
  if (ctrlType > 2) return false;
  if (CNTService* service = runningInstance()) service->OnStop();
  return true;
}

void CNTService::ShowHelp() {}

void CNTService::DisplayMessage(const std::string& text) {
  // The message box of a command-line action is the terminal's error stream.
  std::string line = text;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::cerr << displayName_ << ": " << line << std::endl;
}

void CNTService::TraceMessage(const std::string& text) { OutputTrace(text); }
void CNTService::OutputTrace(const std::string&) {}

// The message id is ignored, and the texts are simply joined with a blank.
std::string CNTService::FormatMessageWithInserts(uint32_t, const std::string& first,
                                                 const std::string& second) {
  return first + " " + second;
}

std::string CNTService::FormatMessageWithInsert(uint32_t, const std::string& text) {
  return text;
}

bool CNTService::QueryDynamicInformation(uint32_t, void**) {
  // The service layer has no dynamic information to give.
  lastError_ = kErrorCallNotImplemented;
  return false;
}

std::string CNTService::FormatErrorText(uint32_t messageId, uint32_t errorCode,
                                        bool forEventLog) {
  MapErrorMessageId(messageId);
  // The event log and the display each have their own mode. Modes 0 and 3 give the number, 1 and 4
  // the number and the text, 2 and 5 the text alone; anything else gives nothing.
  const uint32_t mode = forEventLog ? eventMode_ : displayMode_;
  const std::string code = std::to_string(errorCode);
  // Modes 3 to 5 count for the display only; for the event log they yield an empty string.
  if (forEventLog && mode > 2) return std::string();
  switch (mode) {
    case 0:
    case 3:
      return code;
    case 1:
    case 4:
      return code + " " + GetSystemErrorText(errorCode);
    case 2:
    case 5:
      return GetSystemErrorText(errorCode);
    default:
      return std::string();
  }
}

uint32_t CNTService::MapErrorMessageId(uint32_t messageId) { return messageId; }
uint32_t CNTService::MapEventMessageId(uint32_t eventId) { return eventId; }
std::string CNTService::GetSystemErrorText(uint32_t errorCode) {
  return systemErrorText(errorCode);
}

// Writes a double-NUL-terminated list: {"A", "B"} becomes A, NUL, B, NUL, NUL, and no dependencies
// give a single NUL. Because of the embedded NULs, out must be read by its size and not as a C
// string.
bool CNTService::BuildDependencyList(std::string& out) {
  out.clear();
  for (const auto& d : dependencies_) {
    out += d;
    out += '\0';
  }
  out += '\0';
  return true;
}

// ---- command line -------------------------------------------------------------------

void CNTService::ParseCommandLine(CNTServiceCommandLineInfo& info) {
  // Starts at 1 because index 0 is the program itself.
  for (std::size_t i = 1; i < arguments_.size(); ++i) {
    const std::string& a = arguments_[i];
    const bool isLast = i + 1 == arguments_.size();
    // A leading - or / marks a switch and is cut off before parsing, so the parser sees the same
    // text for both. A lone "-" arrives as an empty switch.
    if (!a.empty() && (a[0] == '-' || a[0] == '/'))
      info.ParseArgument(a.substr(1), true, isLast);
    else
      info.ParseArgument(a, false, isLast);
  }
}

// Carries out the parsed command and returns the exit code, 0 for success. The overrides come
// first because the dispatcher, the parameter file and the installation all go by these names.
uint32_t CNTService::ProcessShellCommand(CNTServiceCommandLineInfo& info) {
  if (allowNameOverride_ && !info.newServiceName_.empty()) {
    serviceName_ = info.newServiceName_;
    eventSource_.setIdentity(serviceName_);
  }
  if (allowDisplayNameOverride_ && !info.newDisplayName_.empty()) {
    displayName_ = info.newDisplayName_;
    eventSource_.setSourceName(displayName_);
  }
  if (allowDescriptionOverride_ && !info.newDescription_.empty())
    description_ = info.newDescription_;

  // Returns the error it was given, so a branch can report and leave in one statement. Silent mode
  // drops the message but never the code.
  auto show = [&](uint32_t error, const std::string& text) {
    if (!info.silent_) DisplayMessage(text.empty() ? FormatErrorText(0, error, false) : text);
    return error;
  };

  uint32_t error = 0;
  std::string text;
  switch (info.shellCommand_) {
    case CNTServiceCommandLineInfo::RunAsService:
      // Returned without a message, unlike the failures of the other commands.
      if (!RunAsService(error)) return error;
      // A body that ended with a failure ends the process with it too.
      return serviceExitCode_;
    case CNTServiceCommandLineInfo::StartTheService:
    case CNTServiceCommandLineInfo::PauseTheService:
    case CNTServiceCommandLineInfo::ContinueTheService:
    case CNTServiceCommandLineInfo::StopTheService:
      // The operation is worked out from the position in the enum, so reordering or inserting
      // enumerators there would change which operation is sent.
      if (!ControlServiceAndWait(info.shellCommand_ - 1, error, info.timeout_, 250))
        return show(error, std::string());
      return 0;
    case CNTServiceCommandLineInfo::InstallService: {
      const std::string path = ModulePath(error);
      if (path.empty()) return show(error, std::string());
      binaryPath_ = hasBlank(path) ? ServiceControl::quoteArgument(path) : path;
      struct Option {
        uint32_t allowed;
        const char* prefix;
        const std::string& value;
      };
      // The same three flags decide above whether an override is honoured. An option that is not
      // allowed is therefore left out here, since the started service would ignore it anyway.
      const Option options[] = {
          {allowNameOverride_, "/SN:", info.newServiceName_},
          {allowDisplayNameOverride_, "/SDN:", info.newDisplayName_},
          {allowDescriptionOverride_, "/SD:", info.newDescription_},
      };
      for (const auto& o : options) {
        if (!o.allowed || o.value.empty()) continue;
        // Quoted so that the started service reads the value back as one
        // word, whatever blanks or quotes it holds.
        const std::string word = " " + ServiceControl::quoteArgument(o.prefix + o.value);
        // The size counts the leading blank and the quotes; 2047 is the longest that passes.
        // Nothing has been installed yet, so leaving here needs no clean-up.
        if (word.size() >= 2048) return show(kErrorInsufficientBuffer, std::string());
        binaryPath_ += word;
      }
      if (allowExtraCommandLine_ && !info.extraCommandLine_.empty())
        binaryPath_ += " " + info.extraCommandLine_;
      const bool haveUser = !info.accountName_.empty();
      // The credentials are copied into members before scrubSecrets() is called on info, because
      // Install runs after it and still needs them.
      if (haveUser) userName_ = info.accountName_;
      if (!info.accountPassword_.empty()) password_ = info.accountPassword_;
      info.scrubSecrets();
      // Without the switch startType_ keeps the value it already had.
      if (info.autoStart_) startType_ = kStartAuto;
      // Tried only when an account was given and the right was asked for. On failure the
      // credentials are wiped and the command ends before Install, so no record is left for an
      // account that could not be prepared.
      if (haveUser && info.enableLogonRight_ && !EnableServiceLogonRight(text, error)) {
        Scrub(userName_);
        Scrub(password_);
        return show(error, text);
      }
      if (!Install(text, error)) return show(error, text);
      return 0;
    }
    case CNTServiceCommandLineInfo::UninstallService:
      if (!Uninstall(text, error, info.timeout_)) return show(error, text);
      return 0;
    case CNTServiceCommandLineInfo::DebugService:
      try {
        RunInConsole();
      } catch (const CNTServiceTerminateException& e) {
        serviceExitCode_ = e.win32ExitCode();
        serviceSpecificCode_ = e.serviceSpecificExitCode();
        return e.win32ExitCode();
      }
      return 0;
    case CNTServiceCommandLineInfo::ShowServiceHelp:
      ShowHelp();
      return 0;
    default:
      // A command without a case of its own does nothing and counts as success.
      return 0;
  }
}

// ---- helpers ------------------------------------------------------------------------

std::string CNTService::ModulePath(uint32_t& error) {
  char buf[PATH_MAX];
  // readlink does not add a NUL, so the string below is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    error = errorFromErrno(errno);
    return std::string();
  }
  error = kErrorSuccess;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Always returns false, so a failing step can set the code and the text, trace it and leave in a
// single return statement.
bool CNTService::Fail(uint32_t error, std::string& errorText, uint32_t& errorOut) {
  errorOut = error;
  errorText = FormatErrorText(0, error, false);
  TraceMessage(errorText);
  return false;
}

// Passes true so that the text follows eventMode_ and not the mode for the display.
void CNTService::ReportErrorEvent(uint32_t eventId, uint32_t error) {
  if (eventLogging_)
    eventSource_.Report(kEventError, MapEventMessageId(eventId), FormatErrorText(0, error, true));
}

void CNTService::Scrub(std::string& secret) {
  // The bytes are overwritten first because clear() only resets the length and would leave the old
  // characters in the buffer.
  if (!secret.empty()) std::memset(&secret[0], 0, secret.size());
  secret.clear();
}

}  // namespace WexCommon
}  // namespace TorvikServer
