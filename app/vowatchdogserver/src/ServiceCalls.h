// The watchdog's three calls into the service manager: a service name in,
// a yes or no out. The restart timer and commands 944 and 945 reach the
// services through nothing else.
#pragma once

#include <string>

#include "common/CServiceControl.h"

namespace TorvikServer {
namespace VoWatchDogServer {

// The limits of the start and stop waits; set once during start-up, before
// any handler or timer runs.
void setServiceWaitLimits(const WexService::ServiceWaitLimits& limits);
const WexService::ServiceWaitLimits& serviceWaitLimits();

// True only when the service can be opened and runs.
bool IsServiceRunning(const std::string& serviceName);
// Starts the service unless it runs and waits while it is start pending:
// true when it ends up running.
bool StartNamedService(const std::string& serviceName);
// Stops the service (its running dependents first) and waits: true when it
// ends up stopped.
bool StopNamedService(const std::string& serviceName);

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
