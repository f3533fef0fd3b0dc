// A user's own changes: his fields (206) and his password (209), each
// written to the tenant database and the directory cache, passed on to the
// tenant's web servers and told to his other clients; and the notes of the
// users a client subscribes to (768), as user-field notices.
#pragma once

#include <set>
#include <string>

#include "OrgHandler.h"
#include "UserBaseInfo.h"

namespace TorvikServer {
namespace VOOrgServer {

// The keys a user may change in his own record (ID is accepted and left
// alone). A text naming any other key is refused whole: the answer and the
// notices echo the text, so a dropped key would announce a change never
// made.
const std::set<std::string>& SelfEditableUserKeys();

// The web-server side of a change: one form posted to every push URL of
// the tenant (ascending), over TLS checked against HttpsCaFile where the
// URL says https. Results are not looked at.
void PostToPushUrls(const std::string& body, const std::set<std::string>& urls);

class OrgSetUserInfoHandler : public OrgHandler {
 public:
  OrgSetUserInfoHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

 protected:
  void Work() override;

 private:
  void SyncUserInfoToWeb(const UserBaseInfo& record);
  void ApplyToCache(const UserBaseInfo& record);
  void NotifyFieldsChanged(const std::string& text, const UserBaseInfo& record);
};

class OrgChangePwdHandler : public OrgHandler {
 public:
  OrgChangePwdHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

 protected:
  void Work() override;

 private:
  void SyncUserPwdToWeb(const std::string& oldPwd, const std::string& newPwd);
};

// Sends no answer of its own and no error reply: the status server answers
// the subscription.
class SubscribUserStatusHandler : public OrgHandler {
 public:
  SubscribUserStatusHandler() : OrgHandler(WexCommon::ErrorReplyForm::None) {}

 protected:
  void Work() override;

 private:
  void SendNoteNotice(const std::string& userId, const std::string& text);
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
