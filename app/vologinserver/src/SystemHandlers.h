// The handlers of the login server's own system commands: the default for
// unknown commands and the keep-alive. The edge login, the answer to
// forwarded requests that timed out and the start-up configuration requests
// are the framework's (common/HandlerCommon.h).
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

}  // namespace VOLoginServer
}  // namespace TorvikServer
