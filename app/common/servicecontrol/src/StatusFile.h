// The files of a service record shared by the manager side and the service
// side of the service layer.
#pragma once

#include <cstdint>
#include <string>

#include "common/ServiceControl.h"

namespace TorvikServer {
namespace WexService {

// Passed to a started service: its name and the state folder of its record.
constexpr const char* kEnvServiceName = "WEX_SERVICE_NAME";
constexpr const char* kEnvStateFolder = "WEX_SERVICE_STATE_DIR";
// Set only by the suite's tests: the pid of the test process, with which
// every service started meanwhile must end (see ServiceControl::startLocked).
constexpr const char* kEnvTestServiceOwner = "WEX_TEST_SERVICE_OWNER";

// The record folder's name: the service name upper-cased, since service
// names compare without regard to case.
std::string recordFolderName(const std::string& serviceName);

// The status a service last reported, with the pid of the process that
// reported it (so a status left by an earlier run is recognised as such).
bool writeStatusFile(const std::string& path, const ServiceStatus& status, uint32_t& error);
bool readStatusFile(const std::string& path, ServiceStatus& status);

}  // namespace WexService
}  // namespace TorvikServer
