// The push server's command table: the session commands every backend
// answers, the status server's push requests, the login servers' badge
// and position commands, the API server's certificate uploads and tenant
// cache commands. Frames of other codes are dropped unanswered.
#pragma once

#include <cstdint>

#include "common/HandlerCommon.h"
#include "common/TenantCacheHandler.h"

namespace TorvikServer {
namespace VoPushServer {

// Handlers of the push requests and the user commands: error replies carry
// the request's _ssid_, _userid_ and _platform_ after what the reply
// already holds.
class PushHandlerBase : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendSessionErrorReply(code); }

 protected:
  // A reply with the request's command and sequence, flag 0 and no
  // parameters yet.
  void startReply();
};

// 900: answered at once with parameter 0, then the badge is worked out and
// the notification queued for the folder of the tenant and bundle id.
class PushIOSMsgHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// 901: "0" for a request with a parameter.
class PushNteMsgHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// 902 stores a position, 903 reads the caller's own.
class PositionHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  void setPosition();
  void getPosition();
};

// 904: sets the caller's badge count.
class BadgeHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// 905: acknowledged; nothing is kept.
class BackgroundHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// 1222: fetches a tenant's pair for a bundle id and stages it for the next
// start. The fetch runs on threads of its own; one upload of a tenant and
// bundle id at a time.
class AuthPushCertHandler : public PushHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // False when the pair was fetched, checked and moved to the "_pem"
  // folder; true with the failure text otherwise.
  bool LoadPushCert(const std::string& tenant, const std::string& bundleId,
                    const std::string& certUrl, const std::string& keyUrl, std::string& error);

 private:
  void Process();
};

using LoginHandler = WexCommon::LoginHandler;
using HACLoginHandler = WexCommon::HACLoginHandler;
using HACCheckClientLiveHandler = WexCommon::HACCheckClientLiveHandler;
using ApiUpdateCacheHandler = WexCommon::ApiUpdateSassCacheHandler;

class HandlerManager {
 public:
  static HandlerManager& instance();
  // Registers the table; false when a code was taken already (every
  // registration is tried).
  bool RegisterHandlers();
  // Stops the threads of the certificate downloads.
  void stop();

 private:
  HandlerManager() = default;
};

}  // namespace VoPushServer
}  // namespace TorvikServer
