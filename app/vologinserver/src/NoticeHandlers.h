// Backend notices delivered to the receivers' connections on the platforms
// they name; what cannot be delivered goes to the status server. Also the
// sign-off notice for displaced sessions, the single-platform notices, the
// user-information notice for the status server, and status notices that
// travel between areas.
#pragma once

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

class EdgeNTEMsgHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  // Notices on the server's own edge links.
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // Notice 802 on an accepted connection: only another area's login server
  // may send it.
  void HandleAreaMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  void relay(bool fromArea);
  // bit: the platform's bit of _resource_type_; more: later platforms follow.
  void deliverOnPlatform(const std::string& userKey, const std::string& platform, int bit,
                         bool more);
  void handOffToStatusServer(bool more);
};

class EdgeNteExtntyHandle : public LoginHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeNTEOutHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeNTEUserInfoHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
