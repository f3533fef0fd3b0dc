// The login server's start-up: the framework's sequence with the login
// server's own keys, command table and start-up requests.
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
  void sendStartupRequests() override;
};

using Server = WexCommon::ServerFacade<LoginServerImpl>;

}  // namespace VOLoginServer
}  // namespace TorvikServer
