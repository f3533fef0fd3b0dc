// The directory queries of logged-in clients: the department tree (200)
// and the changed user records (203), both built off the dispatching
// thread and sent as notices 815 and 816 after a short answer; one
// department with its members (201), one department (202), several users
// (204), chosen fields of one user (205); the employee search (256); and,
// for message servers, the receivers a mass message's text stands for
// (257).
#pragma once

#include <cstdint>
#include <string>

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

// The third "_" field of a client's sync id, the build time of what it last
// received; found is false for a sync id of fewer than three fields.
struct SyncTime {
  bool found = false;
  int64_t micros = 0;
};
SyncTime ParseSyncTime(const std::string& syncId);

// Directories older than this are sent whole again.
constexpr int64_t kFullResendAge = 864000000000LL;  // 10 days in microseconds

// Whether 200 sends the whole tree: asked for, no sync time, one older than
// the full-resend age or than the tenant's last change, or one from the
// future.
bool TreeNeedsFullResend(bool asked, const SyncTime& t, int64_t now, int64_t lastChange);
// Whether 203 sends every record: asked for, no sync time, one older than
// the full-resend age, or one not before now.
bool UsersNeedFullResend(bool asked, const SyncTime& t, int64_t now);

// The receiver list of a mass message's receiver text: "id;name" entries
// joined by "|".
std::string ExpandReceivers(const std::string& ssid, const std::string& receivers);

#define WEX_ORG_DIRECTORY_HANDLER(Name)                              \
  class Name : public OrgHandler {                                   \
   public:                                                           \
    Name() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}         \
                                                                     \
   protected:                                                        \
    void Work() override;                                            \
  };

WEX_ORG_DIRECTORY_HANDLER(OrgGetOrgMemberHandler)
WEX_ORG_DIRECTORY_HANDLER(OrgGetOrgItemHandler)
WEX_ORG_DIRECTORY_HANDLER(OrgGetMulUserInfoHandler)
WEX_ORG_DIRECTORY_HANDLER(OrgGetUserInfoHandler)
WEX_ORG_DIRECTORY_HANDLER(OrgGetMassReceiverHandler)
WEX_ORG_DIRECTORY_HANDLER(OrgSearchEmployeeHandler)

#undef WEX_ORG_DIRECTORY_HANDLER

// 200 and 203: the short answer at once, the data from a copy of the
// handler on the asynchronous pool.
class OrgPostedHandler : public OrgHandler {
 protected:
  OrgPostedHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}
  // Sends the short answer built so far and clears the reply; then a new
  // handler of the class, holding its own copy of the request and
  // answering on the same connection, runs work on the asynchronous pool.
  // The copy keeps the connection alive until it has run.
  template <typename Handler>
  void answerAndPost(void (Handler::*work)());
};

class OrgGetAllOrgHandler : public OrgPostedHandler {
 public:
  void SendDirectoryTree();

 protected:
  void Work() override;
};

class OrgGetOrgUserInfoHandler : public OrgPostedHandler {
 public:
  void SendUserDetails();
  // Command 772 to a status server: the presence of the listed users for
  // the requesting user. Nothing for an empty list or without a link.
  void RequestUsersStatus(const std::string& ids);

 protected:
  void Work() override;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
