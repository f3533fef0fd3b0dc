// What the status server answers from its registry: the keep-alive (113),
// the online counts (100 by tenant, 101 by login server, 102 all), the token
// check it cannot make (1221), the online users of a tenant as JSON (121
// whole, 122 by range), the online receivers of a mass message (257), the
// status of a list of users (772) and a user's login summary (775).
#pragma once

#include <string>

#include "StatusHandlerBase.h"

namespace TorvikServer {
namespace VOStatusServer {

class CCLHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetSSIDUserCount : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetLoginServerUserCount : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetAllUserCount : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class VerifyTokenHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetSSIDUserInfoHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetSSIDUserInfoRangeHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetMassReceiverHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetUsersStatusHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class GetUserLoginInfoHandler : public StatusHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// The tenant a request asks about: parameter 0, except from a login server,
// whose users ask about their own tenant (_ssid_). False when parameter 0
// names another tenant than the asking user's.
bool requestTenant(const StatusHandlerBase& handler, std::string& tenantId);

}  // namespace VOStatusServer
}  // namespace TorvikServer
