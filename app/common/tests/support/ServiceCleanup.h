// Ends the process of every service installed in a test's state folder, so
// nothing a test started outlives it, whatever the test left behind.
#pragma once

#include <signal.h>

#include <string>
#include <vector>

#include "common/ServiceControl.h"

namespace wextest {

inline void killServiceProcesses(TorvikServer::WexService::ServiceControl& sc) {
  std::vector<std::string> names;
  uint32_t e = 0;
  sc.enumerateServices(names, e);
  for (const auto& n : names) {
    TorvikServer::WexService::ServiceStatus s;
    if (sc.queryStatus(n, s, e) && s.processId > 0) ::kill(s.processId, SIGKILL);
  }
}

}  // namespace wextest
