// The login server's start-up: the framework's sequence with the login
// server's own keys, command table, edge links and start-up requests.
#pragma once

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VOLoginServer {

class LoginServerImpl : public WexCommon::ServerImpl {
 public:
  LoginServerImpl();

 protected:
  void readOwnKeys() override;
  bool registerHandlers() override;
  void startEdgeLinks() override;
  void sendStartupRequests() override;
};

using Server = WexCommon::ServerFacade<LoginServerImpl>;

// The periods the network library fixes, shortened for tests through the
// environment (milliseconds): WEX_TEST_IDLE_CHECK_MS (idle check of accepted
// connections and silence of links, 120 s), WEX_TEST_EDGE_TIMER_MS (edge
// manager's timer, 5 s), WEX_TEST_EDGE_REQUEST_TIMEOUT_MS (unanswered
// forwarded request, 180 s), WEX_TEST_EDGE_RECONNECT_MS (10 s),
// WEX_TEST_EDGE_HEARTBEAT_MS (20 s). Production leaves them unset.
void applyTestPeriods();

}  // namespace VOLoginServer
}  // namespace TorvikServer
