#include "ServiceCalls.h"

namespace TorvikServer {
namespace VoWatchDogServer {

using WexService::CServiceControl;
using WexService::kServiceAllAccess;
using WexService::ServiceStatus;
using WexService::ServiceWaitLimits;

namespace {

ServiceWaitLimits& limits() {
  static ServiceWaitLimits value;
  return value;
}

}  // namespace

void setServiceWaitLimits(const ServiceWaitLimits& value) { limits() = value; }

const ServiceWaitLimits& serviceWaitLimits() { return limits(); }

// The open step's reason for a failure is not shown anywhere: the callers
// answer with a state, not a text.
bool IsServiceRunning(const std::string& serviceName) {
  CServiceControl service;
  ServiceStatus status;
  return service.Open(serviceName, kServiceAllAccess) && service.QueryStatus(status) &&
         status.currentState == WexService::kServiceRunning;
}

bool StartNamedService(const std::string& serviceName) {
  CServiceControl service;
  service.setWaitLimits(limits());
  return service.Open(serviceName, kServiceAllAccess) && service.StartWithWait();
}

bool StopNamedService(const std::string& serviceName) {
  CServiceControl service;
  service.setWaitLimits(limits());
  return service.Open(serviceName, kServiceAllAccess) && service.StopWithWait();
}

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
