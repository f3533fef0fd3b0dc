// SMS codes: a verification code for a first login (32), sent through the
// template gateway of the system setting sms_url and checked by the login,
// and an SMS login code (35) sent through the signed gateway. Both name the
// tenant by its name and come before any login: the number is checked before
// anything is sent or kept, each client address (as the login server saw it)
// may ask only so often, and a code is kept only once the gateway took it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "OrgHandler.h"
#include "UserListItem.h"

namespace TorvikServer {
namespace VOOrgServer {

class SmsHandlerBase : public OrgHandler {
 public:
  // The most digits a number may have (an international number has at
  // most 15; room is left for a prefix of the gateway's).
  static constexpr std::size_t kMobileDigits = 20;
  // Digits, one "+" before them at most, at most kMobileDigits of them.
  static bool IsMobileNumber(const std::string& text);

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
  // gateway refused (a status other than 2xx, or a result other than 0).
  static int SendSMS(const std::string& mobile, const std::string& content);

 protected:
  void Work() override;
};

class GetSMSLoginCodeHandler : public SmsHandlerBase {
 public:
  // 0 fetched and answered 2xx; 30 not fetched; 33 another status.
  static int SendSignedSMS(const std::string& mobile, const std::string& content, int64_t seconds);
  // The signed request's URL.
  static std::string SignedUrl(const std::string& mobile, const std::string& content, int64_t seconds);

 protected:
  void Work() override;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
