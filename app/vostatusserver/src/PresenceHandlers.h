// Presence as login servers report it: a session that logged in (771), a
// status change (769, also "0" for a connection that is gone), a logout
// (11), and a subscription to other users' status (768). Each report is one
// registry update; subscribers hear of it after the reply.
#pragma once

#include <cstddef>

#include "StatusHandlerBase.h"
#include "common/SubscribeRequest.h"
#include "UserDataCacheMgr.h"

namespace TorvikServer {
namespace VOStatusServer {

class CHGLoginHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  // Another registration of this push id is a device someone else used.
  void takeOverPushId(const SessionReport& login);
};

class CHGHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class LoginOutHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// What one subscriber may hold and what one 768 may cause (the server's
// SubscriptionLimit and SubscribeNoticeLimit).
using WexCommon::SubscribeLimits;
const SubscribeLimits& subscribeLimits();
void setSubscribeLimits(const SubscribeLimits& limits);

class SubscribUserHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
