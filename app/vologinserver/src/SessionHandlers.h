// Client login, logout and the session lifecycle: the login forwarded to
// the organisation server and its answer, the sign-off of sessions the
// tenant does not allow side by side, new connection, logout, and what the
// server tells the status and organisation servers when a session ends.
#pragma once

#include <string>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

struct UserLoginInfox;
struct PlatformSession;

class LoginHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeLoginHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  void registerSession(const WexNetIO::EdgeRequestPtr& pending,
                       const WexNetIO::TcpConnectionPtr& client, bool& refused);
  void relayAnswer(const WexNetIO::EdgeRequestPtr& pending, const WexNetIO::TcpConnectionPtr& client);
};

class NewConnectHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class LoginOutHandler : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Command 771 (status "1") for a new session, to the status server, or for
// a local user's login to the login server of another area.
class EdgeActiveLoginHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void sendLoginStatus(const UserLoginInfox& info);
  void sendAreaLoginStatus(const UserLoginInfox& info, const std::string& area);

 private:
  void build(const UserLoginInfox& info);
};

// Command 769 with status "0" for a session that ended.
class EdgeActiveCHGHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void sendOffline(const std::string& ssid, const std::string& userId, const std::string& type,
                   const std::string& userName, const PlatformSession& session);
};

// Command 11 for a session that ended.
class EdgeActiveClientOutHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void sendClientOut(const std::string& ssid, const std::string& userId, const std::string& type,
                     const std::string& userName, const PlatformSession& session);
};

// Signs off the user's sessions that the tenant's rule does not allow beside
// the new login; refuse is set when the new login must not go on.
void signOffOtherSessions(const std::string& tenantId, const std::string& newConnectionId,
                          int64_t newLoginTime, const std::string& userKey,
                          const std::string& sessionType, bool& refuse);

// The registry's remove-session callback.
void onClientSessionRemoved(const std::string& userKey, const std::string& sessionType,
                            const std::string& connectionType, const std::string& connectionId);

}  // namespace VOLoginServer
}  // namespace TorvikServer
