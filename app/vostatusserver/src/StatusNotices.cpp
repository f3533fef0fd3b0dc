/*
 * Builds presence notices and sends them to subscribers' login servers. SendStatusNotice is the
 * common end of both paths: sendCurrentStatuses feeds it the watched user's sessions, and
 * notifySubscribers feeds it one change for each subscriber session. Nothing is queued or retried
 * here; a notice whose login server has no link is dropped.
 */
#include "StatusNotices.h"

#include <cstdlib>

#include <boost/asio/post.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

void UserStatusNtyHandler::SendStatusNotice(const StatusChange& change, const SessionTarget& to) {
  WexNetIO::ResponseBufferPtr frame = newFrame(802);
  // The parameters are positional, so their order is part of the message.
  frame->params_ = {change.status.empty() ? std::string("0") : change.status,
                    change.userId,
                    change.tenantId,
                    change.userName,
                    change.deviceType,
                    std::to_string(change.time)};
  setHeader(*frame, "StatusDesc", change.statusDesc);
  // These headers name the receiving session, while the parameters above name the user who
  // changed.
  setHeader(*frame, "_ssid_", to.tenantId);
  setHeader(*frame, "_userid_", to.userId);
  setHeader(*frame, "_platform_", to.deviceType);
  setHeader(*frame, "_direct_trans_", "1");
  sendToLoginServer(to.loginServer, frame);
}

std::size_t sendCurrentStatuses(const SessionTarget& subscriber, const std::string& watchedId,
                                const std::string& watchedTenant, std::size_t limit) {
  const UserDataCachePtr watched =
      UserDataCacheMgr::instance().GetUserDataCache(watchedId + "@" + watchedTenant);
  // Stops early for an empty login server, as otherwise dropped notices would be counted.
  if (!watched || subscriber.loginServer.empty()) return 0;
  std::size_t sent = 0;
  for (const auto& s : watched->sessions) {
    if (sent >= limit) break;
    // An empty status or one without a leading number also counts as offline. Skipped sessions do
    // not use up the limit: statuses 0, 1, 1 with limit 2 send two notices.
    if (std::atoi(s.second.status.c_str()) == 0) continue;
    ++sent;
    StatusChange change;
    change.status = s.second.status;
    change.tenantId = watchedTenant;
    change.userId = watchedId;
    change.userName = watched->userName;
    change.deviceType = s.first;
    change.time = s.second.time;
    UserStatusNtyHandler::SendStatusNotice(change, subscriber);
  }
  return sent;
}

namespace {

void notifySubscribers(const StatusChange& change, bool onlineOnly) {
  // The subscriber sessions are looked up when this runs, so a posted notice goes to those found
  // then, not at the time of posting.
  for (const SessionTarget& to : UserDataCacheMgr::instance().GetSubscriberSessions(
           change.userId, change.tenantId, onlineOnly))
    UserStatusNtyHandler::SendStatusNotice(change, to);
}

}  // namespace

void notifySubscribersOnline(const StatusChange& change) { notifySubscribers(change, true); }

void notifySubscribersAll(const StatusChange& change) { notifySubscribers(change, false); }

void postNotifySubscribers(const StatusChange& change, bool onlineOnly) {
  // The change is captured by value because the caller's object may be gone when the pool runs
  // this.
  boost::asio::post(WexUtils::Utils::instance().ioService(),
                    [change, onlineOnly] { notifySubscribers(change, onlineOnly); });
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
