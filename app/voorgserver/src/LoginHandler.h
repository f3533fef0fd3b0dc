// A client's login (8), forwarded by a login server with the connection's
// internal headers: finds the tenant by name and the user by login, checks
// the first-login SMS code, MAC binding, IP allow list, password, mobile
// device and expiry, and only then binds MAC and device and activates a new
// user; answers with everything the session needs and writes the login
// record.
#pragma once

#include <cstdint>

#include "OrgHandler.h"
#include "UserItem.h"

namespace TorvikServer {
namespace VOOrgServer {

class LoginHandler : public OrgHandler {
 public:
  LoginHandler() : OrgHandler(WexCommon::ErrorReplyForm::IdentityEcho) {}

  // The refusal that asks for (or rejects) an SMS code: the code and the
  // user's mobile number with the request's identity headers.
  void sendMobileErrorReply(int code, const std::string& mobile);

  // 0 when the deciphered code text ("mobile_code") matches the code issued
  // for the user's mobile number and has not expired; else 201, 930 or 32.
  // A wrong code leaves the issued one for the next try, up to the tries
  // allowed; then it is dropped.
  static int CheckSmsActivationCode(const std::string& ssid, const std::string& text, const std::string& mobile);

  // A MAC text given by a client matches a bound MAC list when one of its
  // non-empty entries equals one of the list's entries, ignoring case.
  static bool MacMatches(const std::string& given, const std::string& bound);

 protected:
  void Work() override { HandleLogin(); }

 private:
  void HandleLogin();
  void sendActivationNotice(const std::string& ssid, const UserItem& user, const std::string& platform);
  void buildReply(const std::string& ssid, const UserItem& user, const std::string& appType, int64_t loginFlag);
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
