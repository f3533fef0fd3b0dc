// A user's personal contacts and groups: the list (500), adding and
// removing contacts (501, 502), creating, renaming and deleting groups
// (503-505), moving contacts between groups (506), the pull-back that does
// nothing (509); and between two users: the invitation (507), its reply
// (508) and the removal on both sides (510). Each tells the requester's
// other clients with notice 819; the three two-user commands also tell the
// other user and keep the notices as notice files for clients offline.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

using NoticeHeaders = std::vector<std::pair<std::string, std::string>>;

class CusHandler : public OrgHandler {
 public:
  CusHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

 protected:
  // The platforms of the requester's other clients.
  int32_t otherPlatforms() const;
  // The answer: a fresh reply with the request's command and sequence,
  // the values and headers.
  void sendReply(const std::vector<std::string>& values, const NoticeHeaders& headers = {});
  // Notice 819 to the requester's other clients on the request's
  // connection, kept nowhere.
  void sendOwnNotice(const std::string& word, const std::vector<std::string>& values,
                     const NoticeHeaders& headers = {});
};

// The handlers whose notices are also kept as notice files, each request
// under an ack id of its own.
class CusStoredNoticeHandler : public CusHandler {
 protected:
  CusStoredNoticeHandler();
  enum class Receiver { OtherUser, RequesterElsewhere };
  enum class Link { Request, LoginServer };
  // Notice 819 for the receiver: kept for both platforms and sent to all of
  // them (the other user), or kept for one and sent to the requester's
  // other clients.
  void sendStoredNotice(const std::string& tenantId, const std::string& receiverId, const std::string& word,
                        const std::vector<std::string>& values, const NoticeHeaders& headers, Receiver receiver,
                        Link link);
  const std::string ackId_;
};

#define WEX_CUS_HANDLER(Name, Base) \
  class Name : public Base {        \
   protected:                       \
    void Work() override;           \
  };

WEX_CUS_HANDLER(CusGetUserListHandler, CusHandler)
WEX_CUS_HANDLER(CusAddUserHandler, CusHandler)
WEX_CUS_HANDLER(CusRemoveUserHandler, CusHandler)
WEX_CUS_HANDLER(CusCreateGroupHandler, CusHandler)
WEX_CUS_HANDLER(CusRenameGroupHandler, CusHandler)
WEX_CUS_HANDLER(CusDeleteGroupHandler, CusHandler)
WEX_CUS_HANDLER(CusMoveUserHandler, CusHandler)
WEX_CUS_HANDLER(CusPullBackUserHandler, CusHandler)
WEX_CUS_HANDLER(CusInviteUserHandler, CusStoredNoticeHandler)
WEX_CUS_HANDLER(CusInviteReplyHandler, CusStoredNoticeHandler)
WEX_CUS_HANDLER(CusRemoveUserBothHandler, CusStoredNoticeHandler)

#undef WEX_CUS_HANDLER

}  // namespace VOOrgServer
}  // namespace TorvikServer
