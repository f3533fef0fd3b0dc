// Presence at the login server: a client's status change, its subscription
// to other users' status (also across areas), the typing indicator, the
// status server's users-status notice for one connection, the answer to the
// edge login with the optional status synchronisation, and the login status
// another area's login server passes on.
#pragma once

#include <functional>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

class CHGHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class SubscriberUserStatusHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  void relayFromArea();
};

class SetWrittingHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeNteUsersStatusHandle : public LoginHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// The framework's answer to the edge login, then the status
// synchronisation the peer asks for with "syncstatus".
class EdgeConnectHandle : public WexCommon::EdgeConnectHandle {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Command 773: every user online here, for the status server.
class EdgeActiveSyncStatusHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  // Queues the document's making and sending on the asynchronous pool.
  void sendSyncStatus();
  // Makes and sends it on the calling thread.
  void sendSyncStatusNow();
};

// Test seam: run on the thread that compresses the status document, once
// the document is made and before it is compressed.
void setSyncDocumentHookForTest(std::function<void()> hook);

class AreaChStatusHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
