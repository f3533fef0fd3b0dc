// A client's direct login at the message server (8). The other handlers of
// the login side are the shared ones: the edge login (16) in both
// directions and the keep-alive (113) in common/HandlerCommon.h, the tenant
// cache commands (1004, 1005) in common/TenantCacheHandler.h.
#pragma once

#include "MsgHandlerBase.h"

namespace TorvikServer {
namespace VOMessageServer {

// A client that logs in at the message server itself gets a fixed answer
// that grants nothing: the connection stays without a login, so every
// command behind the edge-login gate is still refused.
class LoginHandler : public MsgHandlerBase {
 public:
  LoginHandler();
  void sendErrorReply(int code) override { ReplyRefusal(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // The request's command and the code, flag 1, sequence 0, with the
  // request's _ssid_ and _userid_.
  void ReplyRefusal(int code);
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
