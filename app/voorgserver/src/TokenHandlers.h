// Tokens: an application's access token for a user after a password check
// (34), recorded in hs_app_center, and a client's login token (33), kept in
// the tenant's cache and sent back enciphered.
#pragma once

#include <cstdint>

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

class GetAccessToken : public OrgHandler {
 public:
  GetAccessToken() : OrgHandler(WexCommon::ErrorReplyForm::Fresh) {}
  static constexpr int64_t kLifetimeSeconds = 300;
  // Logs the request first, also one that did not parse.
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  void Work() override;

 private:
  // Empty unless issued and stored.
  void issue();
  void reply();

  std::string token_;
  std::string errorDesc_;
  int32_t error_ = 0;
  int64_t expiry_ = 0;
};

class GetLgTokenHandler : public OrgHandler {
 public:
  GetLgTokenHandler() : OrgHandler(WexCommon::ErrorReplyForm::Fresh) {}

 protected:
  void Work() override;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
