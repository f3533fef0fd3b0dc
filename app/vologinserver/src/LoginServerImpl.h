// The login server's start-up: the framework's sequence with the login
// server's own keys, command table and start-up requests.
#pragma once

#include "common/HandlerCommon.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VOLoginServer {

class LoginServerImpl : public WexCommon::ServerImpl {
 public:
  LoginServerImpl();

 protected:
  // Every client request crosses this server: a link per thread to each
  // backend keeps a request and its reply on the thread that handles it.
  int32_t linksTo(const WexUtils::EdgeConnectionInfo& entry) const override {
    return WexCommon::linksPerPeer(entry.num);
  }
  void readOwnKeys() override;
  bool registerHandlers() override;
  void sendStartupRequests() override;
};

using Server = WexCommon::ServerFacade<LoginServerImpl>;

}  // namespace VOLoginServer
}  // namespace TorvikServer
