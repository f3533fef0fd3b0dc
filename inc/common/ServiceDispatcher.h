// The service side of the service layer: what a program started by
// ServiceControl uses to run its service body, receive controls (as signals)
// and report its status.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/ServiceControl.h"

namespace TorvikServer {
namespace WexService {

class ServiceDispatcher {
 public:
  using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
  using ControlHandler =
      std::function<uint32_t(uint32_t control, uint32_t eventType, void* eventData)>;
  // Opaque; 0 when no handler is registered.
  using StatusHandle = uintptr_t;

  // Runs the service body on a thread of its own while the calling thread
  // turns SIGTERM/SIGINT (stop), SIGUSR1 (pause), SIGUSR2 (continue) and SIGHUP
  // (parameter change) into controls; returns when the body has returned.
  // Fails with kErrorFailedServiceControllerConnect when the process was not
  // started by ServiceControl as the named service.
  static bool run(const std::string& serviceName, const ServiceMain& serviceMain,
                  uint32_t& error);

  // Controls that arrived before the registration are handed over at once.
  static StatusHandle registerCtrlHandler(const std::string& serviceName,
                                          const ControlHandler& handler, uint32_t& error);

  // Writes the status where ServiceControl::queryStatus reads it.
  static bool setStatus(StatusHandle handle, const ServiceStatus& status, uint32_t& error);
};

}  // namespace WexService
}  // namespace TorvikServer
