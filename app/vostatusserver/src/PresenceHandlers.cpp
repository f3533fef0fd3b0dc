/*
 * Applies login servers' presence reports to the user registry and tells those concerned. The
 * login, status and logout handlers turn the request headers into a SessionReport, hand it to
 * UserDataCacheMgr, and notify subscribers only when the update comes back as kApplied. A login
 * first clears other holders of its push id, so that the registry no longer ties the device to
 * them. The subscription handler stores the watched ids and then sends their current statuses
 * within a budget. acceptRequest() comes first in every handler, and nothing is done when it
 * refuses.
 */
#include "PresenceHandlers.h"

#include <vector>

#include "StatusLists.h"
#include "StatusNotices.h"
#include "common/SubscribeRequest.h"
#include "common/TextHelpers.h"
#include "wexutils/ThrottledReport.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexNetIO::RequestBufferPtr;

namespace {

bool isMobile(const std::string& type) { return type == "4" || type == "5"; }

// The report of the request's headers, with the sending login server as
// the session's.
SessionReport reportOf(const StatusHandlerBase& h, const std::string& status) {
  SessionReport r;
  r.userId = h.getProperty("_userid_");
  r.userName = h.getProperty("_username_");
  r.tenantId = h.getProperty("_ssid_");
  r.deviceType = h.getProperty("_platform_");
  r.time = h.operTime();
  r.session.status = status;
  r.session.statusDesc = h.getProperty("StatusDesc");
  r.session.loginServer = h.requestServerName();
  r.session.clientVersion = h.getProperty("_clientver_");
  r.session.mac = h.getProperty("_mac_");
  r.session.ip = h.getProperty("_ip_");
  r.session.time = r.time;
  return r;
}

void readPush(const StatusHandlerBase& h, SessionReport& r) {
  r.push.pushId = h.getProperty("_pushid_");
  r.push.bundleId = h.getProperty("_bundle_id_");
  r.push.devPush = h.getPropertyInt("_is_devpush_") != 0;
  // Reduces the flag word to 1 or 0, so other bits of _loginflag_ have no effect on keepOnline.
  r.session.keepOnline = (h.getPropertyInt("_loginflag_") & kKeepOnlineBit) ? 1 : 0;
}

// Copies the status as the report holds it now, so callers must put the final status into the
// report first, as the login does with "1" and CHGHandler with the recorded status.
StatusChange changeOf(const SessionReport& r) {
  return {r.session.status, r.session.statusDesc, r.tenantId, r.userId, r.userName, r.deviceType,
          r.time};
}

}  // namespace

void CHGLoginHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  std::string status = getParam(0);
  if (status.empty()) status = "0";
  SessionReport login = reportOf(*this, status);
  readPush(*this, login);
  // A mobile that may stay reachable for pushes logs in online.
  if (status == "0" && login.session.keepOnline && login.deviceType == "4") {
    login.session.status = "1";
    login.session.pushKept = 1;
  }
  // Must come before LoginUpdate(): the loop in takeOverPushId() can meet this login's own key and
  // records status "0" for it, which would otherwise overwrite the login just stored.
  if (isMobile(login.deviceType) && !login.push.pushId.empty()) takeOverPushId(login);
  if (UserDataCacheMgr::instance().LoginUpdate(login) == UpdateResult::kApplied) {
    sendSignOff(login.userId, login.tenantId, login.deviceType, requestServerName());
    postNotifySubscribers(changeOf(login), true);
  }
  startReply();
  // The reply is sent whether or not the update was applied, and carries the status after the
  // change above: a reported "0" may go back as "1".
  addParam(login.session.status);
  sendReply();
}

void CHGLoginHandler::takeOverPushId(const SessionReport& login) {
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  const std::string ownKey =
      UserDataCacheMgr::pushKey(login.userId, login.tenantId, login.deviceType);
  for (const std::string& key : registry.GetUsersByPushId(login.push.pushId)) {
    // What precedes the last '@' is used as the user@tenant key of the cache, so a key like
    // "ann@T1@4" leads to "ann@T1".
    const std::size_t at = key.rfind('@');
    const UserDataCachePtr other = registry.GetUserDataCache(key.substr(0, at));
    // A user who is not in the cache also counts as not of this tenant: the registration is
    // erased, with no sign-off and no announcement.
    const bool sameTenant =
        other && utils_->compareNoCase(other->tenantId, login.tenantId) == 0;
    if (!sameTenant) {
      // The device is someone else's now: alerts for its former user, of
      // this tenant or another, must not reach it. A user of another tenant
      // is not signed off or announced from here.
      if (key != ownKey) registry.ErasePushInfo(key);
      continue;
    }
    const std::string userId = userIdOfKey(key);
    const bool otherUser = utils_->compareNoCase(userId, login.userId) != 0;
    // When the same user logs in again with this push id, the old session is still reset below,
    // but without a sign-off or an announcement that he went offline.
    if (otherUser) sendSignOff(userId, other->tenantId, login.deviceType);
    SessionReport removal;
    removal.userId = userId;
    removal.userName = other->userName;
    removal.tenantId = other->tenantId;
    removal.deviceType = login.deviceType;
    removal.session.status = "0";
    removal.session.time = login.time;
    removal.time = login.time;
    removal.report = false;
    registry.LoginUpdate(removal);
    // The login's own registration stays, as LoginUpdate() is about to run for it.
    if (key != ownKey) registry.ErasePushInfo(key);
    if (otherUser) {
      StatusChange change = changeOf(removal);
      // Subscribers of the former user see the status description that came with the new login.
      change.statusDesc = login.session.statusDesc;
      postNotifySubscribers(change, true);
    }
  }
}

void CHGHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  std::string status = getParam(0);
  if (status.empty()) status = "0";
  SessionReport change = reportOf(*this, status);
  std::string recorded;
  if (UserDataCacheMgr::instance().StatusUpdate(change, &recorded) == UpdateResult::kApplied) {
    // Subscribers and the reply get the status the registry handed back in recorded, which need
    // not be the one requested.
    change.session.status = recorded;
    postNotifySubscribers(changeOf(change), false);
  }
  startReply();
  addParam(recorded);
  sendReply();
}

void LoginOutHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  SessionReport logout = reportOf(*this, "0");
  readPush(*this, logout);
  // Any description sent with the logout is dropped before the registry and the subscribers see
  // it. This handler sends no reply.
  logout.session.statusDesc.clear();
  if (UserDataCacheMgr::instance().LoginUpdate(logout) == UpdateResult::kApplied)
    postNotifySubscribers(changeOf(logout), true);
}

namespace {

SubscribeLimits gSubscribeLimits;
WexUtils::ThrottledReport gSubscriptionsCut;

}  // namespace

const SubscribeLimits& subscribeLimits() { return gSubscribeLimits; }

void setSubscribeLimits(const SubscribeLimits& limits) { gSubscribeLimits = limits; }

void SubscribUserHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const std::string tenantId = getProperty("_ssid_");
  const std::string subscriberId = getProperty("_userid_");
  const std::string deviceType = getProperty("_platform_");
  startReply();
  // The reply goes out before the registry work, so the statuses sent below follow it.
  sendReply();
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  const UserDataCachePtr subscriber = registry.GetUserDataCache(subscriberId + "@" + tenantId);
  SessionTarget to{std::string(), subscriberId, tenantId, deviceType};
  if (subscriber) {
    const auto s = subscriber->sessions.find(deviceType);
    // Without a session of this device type the login server name stays empty, while the
    // subscriptions are stored all the same.
    if (s != subscriber->sessions.end()) to.loginServer = s->second.loginServer;
  }
  const SubscribeLimits& limits = subscribeLimits();
  bool cut = false;
  const std::vector<std::string> named = WexCommon::watchedIdsOf(request->content_, limits.perSubscriber, cut);
  // Stored also before the subscriber's own login report arrived; only the
  // current statuses need its session.
  std::size_t refused = 0;
  const std::vector<std::string> watched =
      registry.AddSubscriptions(subscriberId, tenantId, named, limits.perSubscriber, refused);
  const std::string watchedTenant = utils_->toUpper(tenantId);
  std::size_t notices = 0;
  if (subscriber) {
    for (const std::string& id : watched) {
      // Checked before the subtraction below, which is unsigned. With a budget of 100 and 98
      // notices sent, the next user may cause at most 2; once 100 is reached, the remaining ids
      // are skipped and the request counts as cut.
      if (notices >= limits.noticesPerRequest) {
        cut = true;
        break;
      }
      notices += sendCurrentStatuses(to, id, watchedTenant, limits.noticesPerRequest - notices);
    }
  }
  uint64_t reports = 0;
  // The short-circuit keeps requests that stayed within the limits out of the throttled count;
  // count() decides whether a line is due and fills in reports for it.
  if ((cut || refused > 0) && gSubscriptionsCut.count(reports))
    utils_->writeLog(WexUtils::WARN,
                     "SubscribUserHandler: %1% of %2% subscribes to more than %3% users or than %4% statuses; the "
                     "rest is not stored or sent, %5% request(s) in all since the last report",
                     subscriberId, tenantId, limits.perSubscriber, limits.noticesPerRequest, reports);
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
