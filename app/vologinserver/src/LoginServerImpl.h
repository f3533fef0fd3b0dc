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
  // Clients' frames reach their handlers in arrival order. Every handler
  // but the file commands' runs where its frame was read, which keeps that
  // order anyway; a file command waits while its file-server link is busy,
  // so it runs on the asynchronous pool, and the frames after it wait for
  // it there (an upload's blocks stay in order from the first on).
  bool asyncDispatch() const override { return false; }
  // Every client request crosses this server: a link per thread to each
  // backend keeps a request and its reply on the thread that handles it.
  int32_t linksTo(const WexUtils::EdgeConnectionInfo& entry) const override {
    return WexCommon::linksPerPeer(entry.num);
  }
  void readOwnKeys() override;
  bool registerHandlers() override;
  void sendStartupRequests() override;
  // A later page of a paged answer that times out or loses its link ends
  // its fetch quietly: its client had its answer.
  WexNetIO::EdgeRequestTimeOutCallBack edgeTimeOutCallback() const override;
};

using Server = WexCommon::ServerFacade<LoginServerImpl>;

}  // namespace VOLoginServer
}  // namespace TorvikServer
