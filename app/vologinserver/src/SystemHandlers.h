// The handlers of the login server's own system commands: the default for
// unknown commands, the keep-alive, the edge login of another server on an
// accepted connection, the answer to forwarded requests that timed out and
// the two configuration requests sent to the organisation server at start.
#pragma once

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

class UNKNOWNHandler : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class CCLHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Command 16 on an accepted connection: another server (another area's
// login server) logs its link in with the installation's keyed digest. A
// link that passes is marked, so frames it vouches for as a login server
// are taken; a digest that does not check is refused with 912.
class PeerEdgeLoginHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Error 929 to the client of a forwarded request that got no reply in time.
// It runs under the lock of the edge-request table, so it only sends on the
// client connection.
class EdgeRequestTimeOutHandle : public LoginHandlerBase {
 public:
  void HandleMessage(const WexNetIO::EdgeRequestPtr& request);
};
void edgeRequestTimeOutCallback(const WexNetIO::EdgeRequestPtr& request);

class EdgeActiveGetSysConfigHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  // Command 118 to the organisation server.
  void sendGetSysConfig();
};

class EdgeActiveGetServerConfigHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  // Command 117 to the organisation server.
  void sendGetServerConfig();
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
