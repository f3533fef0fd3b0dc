// The small handlers around the login: hello (3), logout (11) and the
// QR-code login, its code (265) and its confirmation by a logged-in client
// (266) with the notice 829 to the login servers. The edge login (16) and
// the keep-alive (113) are the shared handlers of common/HandlerCommon.h.
#pragma once

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

// "OK" with sequence 0, whatever the request's.
class HelloHandler : public OrgHandler {
 public:
  HelloHandler() : OrgHandler(WexCommon::ErrorReplyForm::Hello) {}

 protected:
  void Work() override;
};

class LogoutHandler : public OrgHandler {
 public:
  LogoutHandler() : OrgHandler(WexCommon::ErrorReplyForm::IdentityEcho) {}

 protected:
  void Work() override;
};

class GetScanCodeHandler : public OrgHandler {
 public:
  GetScanCodeHandler() : OrgHandler(WexCommon::ErrorReplyForm::Fresh) {}

 protected:
  void Work() override;
};

class ScanLoginHandler : public OrgHandler {
 public:
  ScanLoginHandler() : OrgHandler(WexCommon::ErrorReplyForm::IdentityEcho) {}

 protected:
  void Work() override;
  // Notice 829 with the scanning user's login and parameters 2 and 1 of
  // the request, on one link of every login server: the client waiting for
  // the code may be behind any of them.
  void ScanLoginNotify(const std::string& code);
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
