// Client commands passed on to a backend by server type, and the relay of
// the backends' replies to the waiting clients. The message and group
// handlers also route to the login servers of other areas and take what
// those pass on.
#pragma once

#include <string>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

// Whether SMS codes (commands 32 and 35) are served before a login, as an
// SMS login needs (a setting; on by default).
void setSmsCodeBeforeLogin(bool allowed);

// The common form of a forwarding class: the peer type, whether the client
// must have logged in, which identity headers go along, and whether the body
// does.
class ForwardHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }

 protected:
  struct Route {
    const char* peerType;
    bool needsLogin;
    bool identity;
    bool userName;
    bool body;
    // The answer's handler needs the forwarded frame (the revoke's is
    // passed on to the file server).
    bool keepFrames = false;
    // The client's address as _ip_: what tells anonymous clients apart.
    bool clientAddress = false;
  };
  void forward(const WexNetIO::RequestBufferPtr& request, const Route& route);
  // The forward of a request acceptRequest has taken.
  void forwardAccepted(const Route& route);
  // The entry of commands another area's login server may pass on (when
  // areaMayPass): true with the user key of a logged-in connection; false
  // when the frame was relayed from that area to relayType or answered 302.
  bool loggedInOrRelayed(bool areaMayPass, const char* relayType, std::string& userKey);
};

class DefaultOrgHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetAllOrgHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetSMSCodeOrgHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetScanCodeHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class DefaultStatusHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetSSIDUserCountHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetLoginServerUserCountHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class GetAllUserCountHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class DefaultPushHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class UndoFileHandler : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Message commands; 603 may go to the sender's area.
class DefaultMsgHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// One-to-one message (601), to the local message server or the receiver's area.
class SendMsgHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Group commands, to the local group server, the centre area or the group's area.
class DefaultGroupHandle : public ForwardHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// A backend's reply, relayed to the client waiting for it.
class EdgeDefaultHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
