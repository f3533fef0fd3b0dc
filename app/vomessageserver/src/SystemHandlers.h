// The handlers on the login side of the message server: a client's direct
// login (8), the keep-alive (113) and the tenant cache commands of the API
// server (1004 reload, 1005 removal). The edge login (16) in both
// directions is the shared one (common/HandlerCommon.h).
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

class CheckClientLiveHandler : public MsgHandlerBase {
 public:
  CheckClientLiveHandler();
  void sendErrorReply(int code) override { ReplyRefusal(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // As the answer, with the code and flag 1.
  void ReplyRefusal(int code);

 private:
  void answer();
};

// 1004 and 1005, parameter 0 the tenant id; 201 for an unknown tenant, 501
// when a reloaded tenant's database did not open.
class ApiUpdateCacheHandler : public MsgHandlerBase {
 public:
  ApiUpdateCacheHandler();
  void sendErrorReply(int code) override { ReplyRefusal(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // The plain form: the code after what the reply holds, flag 1.
  void ReplyRefusal(int code);
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
