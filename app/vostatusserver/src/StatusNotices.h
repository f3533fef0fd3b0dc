// The status notice (802) to one session of a user, and the two ways a
// presence change reaches subscribers: their current statuses when they
// subscribe, and a notice per subscriber session after every change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "StatusHandlerBase.h"
#include "UserDataCacheMgr.h"

namespace TorvikServer {
namespace VOStatusServer {

// A change of one user's session.
struct StatusChange {
  std::string status;
  std::string statusDesc;
  std::string tenantId;
  std::string userId;
  std::string userName;
  std::string deviceType;
  int64_t time = 0;
};

class UserStatusNtyHandler : public StatusHandlerBase {
 public:
  // 802: status ("0" when empty), user id, tenant, user name, device type
  // and time of the change; "StatusDesc", the receiving session's _ssid_,
  // _userid_ and _platform_, and _direct_trans_ "1"; on a link of the
  // session's login server, dropped when it has none.
  static void SendStatusNotice(const StatusChange& change, const SessionTarget& to);
};

// The watched user's online sessions, one 802 each (empty StatusDesc, at
// most limit of them), to the subscriber's session on its login server;
// nothing for a watched user who is not registered. How many were sent.
std::size_t sendCurrentStatuses(const SessionTarget& subscriber, const std::string& watchedId,
                                const std::string& watchedTenant, std::size_t limit);

// One 802 per session of each registered subscriber of the changed user
// (only online sessions for notifySubscribersOnline).
void notifySubscribersOnline(const StatusChange& change);
void notifySubscribersAll(const StatusChange& change);
// Posts the notices to the main pool: they go out after the handler that
// caused them has answered.
void postNotifySubscribers(const StatusChange& change, bool onlineOnly);

}  // namespace VOStatusServer
}  // namespace TorvikServer
