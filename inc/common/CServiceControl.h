// One service opened through the service manager, the way the Windows
// callers of the suite hold it: a manager "handle" and a service "handle",
// the start, stop and continue controls, and the waits that follow them.
// The service kit, the watchdog and the server-control library use this one
// wrapper; each passes the poll and the limits of its own waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/ServiceControl.h"

namespace TorvikServer {
namespace WexService {

// Access rights the callers ask for. The layer has no access model of its
// own (the state folder's file modes decide), so they are only recorded.
constexpr uint32_t kScManagerAllAccess = 0xF003F;
constexpr uint32_t kServiceAllAccess = 0xF01FF;

// The bounds of StartWithWait and StopWithWait.
struct ServiceWaitLimits {
  // Each sleep is a tenth of the service's wait hint, kept within these.
  uint32_t minSleepMs = 1000;
  uint32_t maxSleepMs = 10000;
  // A stop (with its dependents') gives up after this long.
  uint32_t stopLimitMs = 30000;
  // A start gives up after this long even while the service keeps
  // reporting progress.
  uint32_t startLimitMs = 120000;
};

class CServiceControl {
 public:
  // On the default state folder.
  CServiceControl();
  // On a manager the caller keeps alive for this object's life.
  explicit CServiceControl(ServiceControl& manager);
  virtual ~CServiceControl();
  CServiceControl(const CServiceControl&) = delete;
  CServiceControl& operator=(const CServiceControl&) = delete;

  // Opens the manager and then the named service. On failure errorText
  // holds the reason in the watchdog's own words (UTF-8), the service name
  // in it.
  bool Open(const std::string& serviceName, uint32_t desiredAccess, std::string& errorText);
  bool Open(const std::string& serviceName, uint32_t desiredAccess);
  bool IsOpen() const { return serviceOpen_; }
  const std::string& serviceName() const { return name_; }
  // Closes the service, then the manager.
  void CloseHandles();

  bool QueryStatus(ServiceStatus& status);
  bool QueryStatus(ServiceStatus& status, uint32_t& error);
  bool SendStart();
  bool SendStop();
  bool SendContinue();
  // The error of the last failed call (a Windows-style code).
  uint32_t lastError() const { return lastError_; }

  void setWaitLimits(const ServiceWaitLimits& limits) { limits_ = limits; }
  const ServiceWaitLimits& waitLimits() const { return limits_; }

  // Starts the service unless it runs already, then waits while it is start
  // pending: true when it ends up running.
  bool StartWithWait();
  // Stops the service's running dependents, then the service, and waits for
  // it to stop: true when it ends up stopped.
  bool StopWithWait();
  // True when every running dependent was stopped (or there was none).
  bool StopDependents();

  enum class WaitEnd { Reached, QueryFailed, TimedOut };
  // Queries the status, then sleeps pollMs, as long as awaited(state) holds,
  // for at most maxPolls queries (kNoPollLimit: no limit). A failed query
  // ends the wait only with endOnQueryError; its code is left in error.
  static constexpr uint64_t kNoPollLimit = UINT64_MAX;
  WaitEnd WaitWhile(const std::function<bool(uint32_t state)>& awaited, uint64_t maxPolls,
                    uint32_t pollMs, bool endOnQueryError, uint32_t& error);
  // The same until the state is the target.
  WaitEnd WaitForState(uint32_t target, uint64_t maxPolls, uint32_t pollMs,
                       bool endOnQueryError, uint32_t& error);

 private:
  bool SendControl(uint32_t control);
  bool StopWithWait(int depth);
  bool StopDependents(int depth);
  // Sleeps a tenth of the wait hint within the limits.
  void SleepHint(uint32_t waitHintMs) const;

  std::unique_ptr<ServiceControl> ownManager_;
  ServiceControl* manager_;
  std::string name_;
  bool managerOpen_ = false;
  bool serviceOpen_ = false;
  uint32_t lastError_ = 0;
  ServiceWaitLimits limits_;
};

}  // namespace WexService
}  // namespace TorvikServer
