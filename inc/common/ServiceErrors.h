// The Windows-style error codes that the service kit, the watchdog and the
// server-control library expect from the service layer, and their texts.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexService {

enum ServiceError : uint32_t {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorCallNotImplemented = 120,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidName = 123,
  kErrorBadExeFormat = 193,
  kErrorAlreadyExists = 183,
  kErrorDependentServicesRunning = 1051,
  kErrorInvalidServiceControl = 1052,
  kErrorServiceRequestTimeout = 1053,
  kErrorServiceDatabaseLocked = 1055,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDisabled = 1058,
  kErrorCircularDependency = 1059,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceCannotAcceptCtrl = 1061,
  kErrorServiceNotActive = 1062,
  kErrorFailedServiceControllerConnect = 1063,
  kErrorServiceSpecificError = 1066,
  kErrorProcessAborted = 1067,
  kErrorServiceDependencyFail = 1068,
  kErrorServiceLogonFailed = 1069,
  kErrorServiceMarkedForDelete = 1072,
  kErrorServiceExists = 1073,
  kErrorDuplicateServiceName = 1078,
  kErrorNoneMapped = 1332,
  kErrorTimeout = 1460,
};

// The Windows code that stands for an errno value of a failed system call.
uint32_t errorFromErrno(int err);

// The system's text for a code, ending with a line end as the system returns
// it; empty for a code without a text.
std::string systemErrorText(uint32_t code);

// A process exit status for a Windows-style code. Linux keeps only the low
// eight bits of a status, so a code that is a multiple of 256 would read as
// success: such codes become 1, every other code its low eight bits.
int exitStatusFor(uint32_t code);

}  // namespace WexService
}  // namespace TorvikServer
