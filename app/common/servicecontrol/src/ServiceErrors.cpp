/*
 * Translates between errno values, Windows-style error codes, their message texts and process exit
 * statuses. The three functions are independent lookups with no shared state, and each gives a
 * defined result for a code it does not know.
 */
#include "common/ServiceErrors.h"

#include <cerrno>

namespace TorvikServer {
namespace WexService {

// Several errno values can share one code, so the mapping cannot be reversed: EACCES, EPERM and
// EROFS all come back as access denied.
uint32_t errorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    // POSIX also reports ENOENT when a folder in the middle of a path is missing, so that case
    // reads as file not found. Path not found is left for a component that exists but is not a
    // folder.
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrorAccessDenied;
    case ENOMEM:
      return kErrorOutOfMemory;
    // An exhausted quota is reported like a full disk, since in both cases no more data can be
    // stored.
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOSYS:
      return kErrorCallNotImplemented;
    case ETIMEDOUT:
      return kErrorTimeout;
    case EIO:
      return kErrorWriteFault;
    // An errno without an entry still becomes an error and never success, so a caller that tests
    // for kErrorSuccess stays correct.
    default:
      return kErrorInvalidFunction;
  }
}

// The texts are fixed English strings and do not depend on the locale. A new code needs its own
// case here, or its text comes back empty.
std::string systemErrorText(uint32_t code) {
  const char* text = nullptr;
  switch (code) {
    case kErrorSuccess: text = "The operation completed successfully."; break;
    case kErrorInvalidFunction: text = "Incorrect function."; break;
    case kErrorFileNotFound: text = "The system cannot find the file specified."; break;
    case kErrorPathNotFound: text = "The system cannot find the path specified."; break;
    case kErrorAccessDenied: text = "Access is denied."; break;
    case kErrorInvalidData: text = "The data is invalid."; break;
    case kErrorOutOfMemory: text = "Not enough memory resources are available to complete this operation."; break;
    case kErrorWriteFault: text = "The system cannot write to the specified device."; break;
    case kErrorReadFault: text = "The system cannot read from the specified device."; break;
    case kErrorInvalidParameter: text = "The parameter is incorrect."; break;
    case kErrorDiskFull: text = "There is not enough space on the disk."; break;
    case kErrorCallNotImplemented: text = "This function is not supported on this system."; break;
    case kErrorInsufficientBuffer: text = "The data area passed to a system call is too small."; break;
    case kErrorInvalidName: text = "The filename, directory name, or volume label syntax is incorrect."; break;
    case kErrorBadExeFormat: text = "The program is not a valid application."; break;
    case kErrorAlreadyExists: text = "Cannot create a file when that file already exists."; break;
    case kErrorDependentServicesRunning: text = "A stop control has been sent to a service that other running services are dependent on."; break;
    case kErrorInvalidServiceControl: text = "The requested control is not valid for this service."; break;
    case kErrorServiceRequestTimeout: text = "The service did not respond to the start or control request in a timely fashion."; break;
    case kErrorServiceDatabaseLocked: text = "The service database is locked."; break;
    case kErrorServiceAlreadyRunning: text = "An instance of the service is already running."; break;
    case kErrorServiceDisabled: text = "The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."; break;
    case kErrorCircularDependency: text = "Circular service dependency was specified."; break;
    case kErrorServiceDoesNotExist: text = "The specified service does not exist as an installed service."; break;
    case kErrorServiceCannotAcceptCtrl: text = "The service cannot accept control messages at this time."; break;
    case kErrorServiceNotActive: text = "The service has not been started."; break;
    case kErrorFailedServiceControllerConnect: text = "The service process could not connect to the service controller."; break;
    case kErrorServiceSpecificError: text = "The service has returned a service-specific error code."; break;
    case kErrorProcessAborted: text = "The process terminated unexpectedly."; break;
    case kErrorServiceDependencyFail: text = "The dependency service or group failed to start."; break;
    case kErrorServiceLogonFailed: text = "The service did not start due to a logon failure."; break;
    case kErrorServiceMarkedForDelete: text = "The specified service has been marked for deletion."; break;
    case kErrorServiceExists: text = "The specified service already exists."; break;
    case kErrorDuplicateServiceName: text = "The name is already in use as either a service name or a service display name."; break;
    case kErrorNoneMapped: text = "No mapping between account names and security IDs was done."; break;
    case kErrorTimeout: text = "This operation returned because the timeout period expired."; break;
    // An empty result marks an unknown code; the line break is added only to known texts, so
    // callers can test with empty().
    default: return std::string();
  }
  // Each case above has set text or returned, so it is not null here.
  return std::string(text) + "\n";
}

// A POSIX parent sees only the low 8 bits of an exit status, so the code is cut down to them. For
// example 1053 is 0x41D and gives 0x1D, which is 29. Different codes can give the same status, as
// 29 itself does.
int exitStatusFor(uint32_t code) {
  if (code == 0) return 0;
  const int low = static_cast<int>(code & 0xFFu);
  // A code such as 256 has a zero low byte and would look like success to the parent, so it
  // becomes 1.
  return low == 0 ? 1 : low;
}

}  // namespace WexService
}  // namespace TorvikServer
