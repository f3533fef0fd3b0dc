// SMS codes: a verification code for a first login (32), sent through the
// template gateway of the system setting sms_url and checked by the login,
// and an SMS login code (35) sent through the signed gateway. Both name the
// tenant by its name.
#pragma once

#include <cstdint>

#include "OrgHandler.h"
#include "UserListItem.h"

namespace TorvikServer {
namespace VOOrgServer {

class SmsHandlerBase : public OrgHandler {
 protected:
  SmsHandlerBase() : OrgHandler(WexCommon::ErrorReplyForm::Fresh) {}
  // The checks both commands start with; false after the error reply.
  bool commonStart();

  std::string tenantId_;
  std::string mobile_;
  UserListItemPtr tenant_;
  std::string code_;
};

class GetSMSCodeHandler : public SmsHandlerBase {
 public:
  // 0 sent; 201 no gateway or an answer without ","; 30 not fetched; 33 the
  // gateway refused.
  static int SendSMS(const std::string& mobile, const std::string& content);

 protected:
  void Work() override;
};

class GetSMSLoginCodeHandler : public SmsHandlerBase {
 public:
  // 0 fetched, 30 not.
  static int SendSignedSMS(const std::string& mobile, const std::string& content, int64_t seconds);
  // The signed request's URL.
  static std::string SignedUrl(const std::string& mobile, const std::string& content, int64_t seconds);

 protected:
  void Work() override;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
