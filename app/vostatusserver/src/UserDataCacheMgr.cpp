/*
 * Applies session updates to the in-memory registry and answers lookups from it. LoginUpdate,
 * StatusUpdate and SyncUpdate take the same path: ignoredLocked turns outdated reports away,
 * SetLoginInfo records the history, then the session is stored or erased. The maps by tenant,
 * login server, push id and subscriber are indexes that have to change in the same locked step as
 * the data they point to. lockA_ guards everything but the history, which lockB_ guards; where
 * both are needed, lockA_ is taken first.
 */
#include "UserDataCacheMgr.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

const WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

std::string upper(const std::string& text) { return utils().toUpper(text); }

// Text that does not begin with a number counts as not online here, while the update methods treat
// only the exact "0" as offline. A session at "away" would thus be stored but skipped by an
// onlineOnly lookup.
bool onlineStatus(const std::string& status) { return std::atoi(status.c_str()) != 0; }

// The login servers that hold at least one of the record's sessions.
std::set<std::string> holders(const UserDataCache& user) {
  std::set<std::string> out;
  for (const auto& s : user.sessions) out.insert(s.second.loginServer);
  return out;
}

// The index lists a user under every login server holding one of its
// sessions, so a user that moved to another server and left there counts
// for neither.
void reindex(std::map<std::string, std::set<std::string>>& loginServers, const std::string& key,
             const std::set<std::string>& before, const std::set<std::string>& after) {
  // With before {A, B} and after {B, C}, the key leaves A's set, stays in B's and joins C's.
  for (const std::string& server : before) {
    if (after.count(server)) continue;
    const auto set = loginServers.find(server);
    if (set != loginServers.end()) set->second.erase(key);
  }
  for (const std::string& server : after) loginServers[server].insert(key);
}

}  // namespace

PlatformSession::PlatformSession() : time(utils().DateTimeMsecs()) {}

UserDataCacheMgr& UserDataCacheMgr::instance() {
  static UserDataCacheMgr registry;
  return registry;
}

UserDataCacheMgr::UserDataCacheMgr() = default;

std::string UserDataCacheMgr::userKey(const std::string& userId, const std::string& tenantId) {
  return upper(userId) + "@" + upper(tenantId);
}

std::string UserDataCacheMgr::pushKey(const std::string& userId, const std::string& tenantId,
                                      const std::string& deviceType) {
  return userKey(userId, tenantId) + "@" + deviceType;
}

bool UserDataCacheMgr::isMobile(const std::string& deviceType) {
  return deviceType == "4" || deviceType == "5";
}

// The pointer leads into users_ itself, so it holds only while the caller keeps lockA_ and does
// not erase the record.
const UserDataCache* UserDataCacheMgr::findLocked(const std::string& key) const {
  const auto it = users_.find(key);
  return it == users_.end() ? nullptr : &it->second;
}

UserDataCachePtr UserDataCacheMgr::GetUserDataCache(const std::string& key) const {
  const std::string k = upper(key);
  std::lock_guard<std::mutex> lock(lockA_);
  const UserDataCache* user = findLocked(k);
  return user ? std::make_shared<UserDataCache>(*user) : nullptr;
}

bool UserDataCacheMgr::ignoredLocked(const std::string& key, const SessionReport& update,
                                     bool offline) const {
  // The status server's own changes are not reports and skip both ordering rules.
  if (!update.report) return false;
  const std::string& server = update.session.loginServer;
  // If device type "4" has moved from server A to server B, a late "0" from A would otherwise end
  // the session B now holds.
  if (offline) {
    const UserDataCache* user = findLocked(key);
    if (user) {
      const auto s = user->sessions.find(update.deviceType);
      if (s != user->sessions.end() && s->second.loginServer != server) return true;
    }
  }
  std::lock_guard<std::mutex> lock(lockB_);
  const auto h = history_.find(key);
  if (h == history_.end()) return false;
  // Only times from the same server and device type are compared, so different servers' clocks
  // never meet. After a report at 100, one at 90 is ignored, while another at 100 still applies.
  for (const Report& r : h->second.reports)
    if (r.deviceType == update.deviceType && r.loginServer == server) return r.time > update.time;
  return false;
}

void UserDataCacheMgr::SetLoginInfo(const std::string& key, const SessionReport& update) {
  std::lock_guard<std::mutex> lock(lockB_);
  History& h = history_[key];
  h.sessions[update.deviceType] = update.session;
  // A change that is not a report replaces the last session but leaves no report time, so it
  // cannot cause a login server's later report to be ignored.
  if (!update.report) return;
  for (Report& r : h.reports) {
    if (r.deviceType == update.deviceType && r.loginServer == update.session.loginServer) {
      // ignoredLocked has already refused older times under the same lockA_, so the stored time
      // never goes back.
      r.time = std::max(r.time, update.time);
      return;
    }
  }
  h.reports.push_back({update.deviceType, update.session.loginServer, update.time});
}

// Keeps pushes_ and its reverse index pushIds_ in step. When "BOB@ACME@4" changes from push id p1
// to p2, it leaves p1's set first, or GetUsersByPushId would still return it for p1; a set left
// empty is dropped. Several keys may share one push id.
void UserDataCacheMgr::setPushLocked(const std::string& key, const PushInfo& push) {
  const auto it = pushes_.find(key);
  if (it != pushes_.end()) {
    if (it->second.pushId != push.pushId) {
      auto ids = pushIds_.find(it->second.pushId);
      if (ids != pushIds_.end()) {
        ids->second.erase(key);
        if (ids->second.empty()) pushIds_.erase(ids);
      }
    }
    it->second = push;
  } else {
    pushes_.emplace(key, push);
  }
  pushIds_[push.pushId].insert(key);
}

void UserDataCacheMgr::erasePushLocked(const std::string& key) {
  const auto it = pushes_.find(key);
  if (it == pushes_.end()) return;
  // The push id is read from the registration, so the reverse index has to be cleaned before the
  // registration itself is erased.
  auto ids = pushIds_.find(it->second.pushId);
  if (ids != pushIds_.end()) {
    ids->second.erase(key);
    if (ids->second.empty()) pushIds_.erase(ids);
  }
  pushes_.erase(it);
}

// Expects a key that is not in users_ yet, and lockA_ held. With no earlier holders to compare, it
// adds the key to the indexes directly instead of going through reindex.
void UserDataCacheMgr::createLocked(const std::string& key, const SessionReport& update) {
  UserDataCache& user = users_[key];
  user.userId = update.userId;
  user.userName = update.userName;
  user.tenantId = update.tenantId;
  user.sessions.emplace(update.deviceType, update.session);
  user.time = update.time;
  if (!update.push.pushId.empty())
    setPushLocked(key + "@" + update.deviceType, update.push);
  tenants_[upper(update.tenantId)].insert(key);
  loginServers_[update.session.loginServer].insert(key);
}

// May erase the whole record, so an iterator the caller holds to it must not be used afterwards.
// Push registrations are left alone here; LoginUpdate removes them itself.
void UserDataCacheMgr::eraseSessionLocked(const std::string& key, const std::string& deviceType) {
  const auto it = users_.find(key);
  if (it == users_.end()) return;
  // The holders have to be taken before the erase, as reindex works from the difference. A server
  // that holds another of the user's sessions keeps the user in its set.
  const std::set<std::string> before = holders(it->second);
  it->second.sessions.erase(deviceType);
  reindex(loginServers_, key, before, holders(it->second));
  if (!it->second.sessions.empty()) return;
  // The tenant id is read from the record, so this index is cleaned before the record goes. The
  // login-server index needs nothing more: with no session left, reindex has already removed the
  // key.
  const auto tenant = tenants_.find(upper(it->second.tenantId));
  if (tenant != tenants_.end()) tenant->second.erase(key);
  users_.erase(it);
  // A subscriber that left watches nobody: a client subscribes anew at its
  // next login.
  unsubscribeLocked(key);
}

namespace {

// Stores the session of a device type, or the changed fields of the stored
// one, and keeps the login-server index in step.
void storeSession(UserDataCache& user, const std::string& key, const std::string& deviceType,
                  const PlatformSession& session, bool whole,
                  std::map<std::string, std::set<std::string>>& loginServers) {
  const std::set<std::string> before = holders(user);
  auto it = user.sessions.find(deviceType);
  // A device type without a stored session gets the full one even when whole is false, as there is
  // nothing to merge into.
  if (it == user.sessions.end() || whole) {
    user.sessions[deviceType] = session;
  } else {
    // Address, client version, session time and the keep-online flag stay as stored. StatusUpdate
    // relies on that flag surviving here when a later "0" arrives.
    PlatformSession& s = it->second;
    s.status = session.status;
    s.statusDesc = session.statusDesc;
    s.loginServer = session.loginServer;
    s.pushKept = session.pushKept;
  }
  reindex(loginServers, key, before, holders(user));
}

}  // namespace

UpdateResult UserDataCacheMgr::LoginUpdate(const SessionReport& update) {
  const std::string key = userKey(update.userId, update.tenantId);
  const bool offline = update.session.status == "0";
  std::lock_guard<std::mutex> lock(lockA_);
  // This test comes before SetLoginInfo, because an ignored report must not overwrite the last
  // session in the history.
  if (ignoredLocked(key, update, offline)) return UpdateResult::kIgnored;
  SetLoginInfo(key, update);
  const std::string push = key + "@" + update.deviceType;
  auto it = users_.find(key);
  if (it == users_.end()) {
    // A user that is not online is not made online by its logout: it would
    // count and receive mass messages until it logs in again.
    if (offline) {
      if (isMobile(update.deviceType)) erasePushLocked(push);
      // What it subscribed to before its login report came goes with it.
      unsubscribeLocked(key);
      return UpdateResult::kApplied;
    }
    createLocked(key, update);
    return UpdateResult::kApplied;
  }
  // Updates from different login servers may arrive out of time order, so the record keeps the
  // newest time.
  it->second.time = std::max(it->second.time, update.time);
  if (offline) {
    eraseSessionLocked(key, update.deviceType);
    if (isMobile(update.deviceType)) erasePushLocked(push);
    return UpdateResult::kApplied;
  }
  storeSession(it->second, key, update.deviceType, update.session, true, loginServers_);
  // A login without a push id leaves an earlier registration in place instead of clearing it.
  if (!update.push.pushId.empty()) setPushLocked(push, update.push);
  return UpdateResult::kApplied;
}

UpdateResult UserDataCacheMgr::StatusUpdate(const SessionReport& update, std::string* recorded) {
  const std::string key = userKey(update.userId, update.tenantId);
  const bool offline = update.session.status == "0";
  // A copy, because the status and push-kept flag may be changed below before they reach the
  // history and the session.
  SessionReport applied = update;
  std::lock_guard<std::mutex> lock(lockA_);
  // Set before the ordering test, so the caller gets a value even when the report is ignored.
  if (recorded) *recorded = update.session.status;
  if (ignoredLocked(key, update, offline)) return UpdateResult::kIgnored;
  auto it = users_.find(key);
  // A mobile that may stay reachable for pushes keeps its status when its
  // connection reports "0".
  if (update.report && offline && update.deviceType == "4" && it != users_.end()) {
    const auto s = it->second.sessions.find("4");
    if (s != it->second.sessions.end() && s->second.keepOnline) {
      applied.session.status = s->second.status;
      applied.session.pushKept = 1;
    }
  }
  if (recorded) *recorded = applied.session.status;
  SetLoginInfo(key, applied);
  // A status change creates nobody: for an unregistered user only the history is updated.
  if (it == users_.end()) return UpdateResult::kApplied;
  it->second.time = std::max(it->second.time, update.time);
  if (applied.session.status == "0") {
    if (update.deviceType == "5") {
      // Starts from the stored "5" session so that its address and version survive. If there is
      // none, a default session is stored at "0". Either way the session stays in the record, so
      // the user remains registered and keeps its subscriptions.
      PlatformSession kept;
      const auto s = it->second.sessions.find("5");
      if (s != it->second.sessions.end()) kept = s->second;
      kept.status = "0";
      // The session stays with the server that reported it gone.
      kept.loginServer = applied.session.loginServer;
      storeSession(it->second, key, "5", kept, true, loginServers_);
    } else {
      eraseSessionLocked(key, update.deviceType);
    }
    return UpdateResult::kApplied;
  }
  storeSession(it->second, key, update.deviceType, applied.session, false, loginServers_);
  return UpdateResult::kApplied;
}

// Unlike StatusUpdate, a listed "0" removes the session whatever its device type, without the
// exceptions for "4" and "5". For a registered user the stored session is merged, not replaced, so
// its login details remain.
UpdateResult UserDataCacheMgr::SyncUpdate(const SessionReport& update) {
  const std::string key = userKey(update.userId, update.tenantId);
  const bool offline = update.session.status == "0";
  std::lock_guard<std::mutex> lock(lockA_);
  if (ignoredLocked(key, update, offline)) return UpdateResult::kIgnored;
  SetLoginInfo(key, update);
  auto it = users_.find(key);
  if (it == users_.end()) {
    if (!offline) createLocked(key, update);
    return UpdateResult::kApplied;
  }
  it->second.time = std::max(it->second.time, update.time);
  if (offline)
    eraseSessionLocked(key, update.deviceType);
  else
    storeSession(it->second, key, update.deviceType, update.session, false, loginServers_);
  return UpdateResult::kApplied;
}

// Works in two phases: it gathers the left-out sessions under lockA_, then ends them one by one
// without holding it. StatusUpdate locks lockA_ itself, which a std::mutex does not allow twice in
// one thread, and it may change the very index set being walked. If a server holds "BOB@ACME" on
// "1" and "4" and the list names only "BOB@ACME@1", the "4" session is gathered.
std::vector<EndedSession> UserDataCacheMgr::EndLeftOutSessions(const std::string& loginServer,
                                                              int64_t listTime,
                                                              const std::set<std::string>& listed) {
  std::vector<EndedSession> ended;
  std::vector<SessionReport> ends;
  {
    std::lock_guard<std::mutex> lock(lockA_);
    const auto index = loginServers_.find(loginServer);
    if (index == loginServers_.end()) return ended;
    for (const std::string& key : index->second) {
      const UserDataCache* user = findLocked(key);
      if (!user) continue;
      // The index names users, not sessions, so a listed user may also have sessions on other
      // servers, which are passed over.
      for (const auto& s : user->sessions) {
        // A session at "0" (a kept "5") has nothing left to end.
        if (s.second.loginServer != loginServer || s.second.status == "0") continue;
        if (listed.count(key + "@" + s.first)) continue;
        // The report member keeps its default of true, so both the ordering rules and the
        // keep-online rule for "4" apply to these ends.
        SessionReport r;
        r.userId = user->userId;
        r.userName = user->userName;
        r.tenantId = user->tenantId;
        r.deviceType = s.first;
        r.session = s.second;
        r.session.status = "0";
        r.session.statusDesc.clear();
        r.session.pushKept = 0;
        r.session.time = listTime;
        r.time = listTime;
        ends.push_back(std::move(r));
      }
    }
  }
  // Each end is a status change of its own: a report newer than the list
  // that came in meanwhile keeps its session.
  for (const SessionReport& r : ends) {
    std::string recorded;
    // An ignored end changed nothing, so it is left out of the result and nobody is notified of
    // it.
    if (StatusUpdate(r, &recorded) != UpdateResult::kApplied) continue;
    ended.push_back({r.userId, r.userName, r.tenantId, r.deviceType, recorded, ""});
  }
  return ended;
}

// Needs only lockB_, as the history does not depend on users_: a user that has logged out still
// has its last sessions here.
std::map<std::string, PlatformSession> UserDataCacheMgr::GetLoginInfo(const std::string& key) const {
  const std::string k = upper(key);
  std::lock_guard<std::mutex> lock(lockB_);
  const auto it = history_.find(k);
  return it == history_.end() ? std::map<std::string, PlatformSession>() : it->second.sessions;
}

std::vector<UserDataCache> UserDataCacheMgr::GetSSIDUsers(const std::string& tenantId) const {
  return GetSSIDUserRange(tenantId, 0, INT64_MAX);
}

std::map<std::string, UserDataCache> UserDataCacheMgr::GetSSIDUserMap(
    const std::string& tenantId) const {
  std::map<std::string, UserDataCache> out;
  for (UserDataCache& user : GetSSIDUsers(tenantId)) {
    // The id is copied out first, because moving the record takes its userId along.
    std::string id = user.userId;
    out.emplace(std::move(id), std::move(user));
  }
  return out;
}

// Walks the tenant's sorted keys and counts positions. With 5 users, start 1 and end 3, position 0
// is skipped, 1 and 2 are copied, and the loop stops at 3; an end of 10 is cut to 5. Positions
// hold for one call only: a user that joins or leaves between two calls shifts those after it.
std::vector<UserDataCache> UserDataCacheMgr::GetSSIDUserRange(const std::string& tenantId,
                                                              int64_t start, int64_t end) const {
  std::vector<UserDataCache> out;
  if (start < 0 || end < 0) return out;
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = tenants_.find(upper(tenantId));
  if (it == tenants_.end()) return out;
  const int64_t count = static_cast<int64_t>(it->second.size());
  if (start > count) return out;
  const int64_t stop = std::min(end, count);
  int64_t position = 0;
  for (const std::string& key : it->second) {
    if (position >= stop) break;
    if (position++ < start) continue;
    if (const UserDataCache* user = findLocked(key)) out.push_back(*user);
  }
  return out;
}

// Counts records, not online users: one whose only session is a "5" kept at "0" is included.
std::size_t UserDataCacheMgr::CountAllUsers() const {
  std::lock_guard<std::mutex> lock(lockA_);
  return users_.size();
}

std::size_t UserDataCacheMgr::CountSSIDUsers(const std::string& tenantId) const {
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = tenants_.find(upper(tenantId));
  return it == tenants_.end() ? 0 : it->second.size();
}

// A user with sessions on two login servers counts once for each, so these counts can add up to
// more than CountAllUsers.
std::size_t UserDataCacheMgr::CountLoginServerUsers(const std::string& loginServer) const {
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = loginServers_.find(loginServer);
  return it == loginServers_.end() ? 0 : it->second.size();
}

// The repeat test comes before the limit test, so a subscription already held succeeds even at the
// limit. With limit 2 and A and B held, A returns true and C false.
bool UserDataCacheMgr::subscribeLocked(const std::string& subscriberKey, const std::string& subscriberId,
                                       const std::string& watchedKey, std::size_t limit) {
  Subscriber& subscriber = subscribers_[subscriberKey];
  if (subscriber.watched.count(watchedKey)) return true;
  if (subscriber.watched.size() >= limit) {
    // Looking the subscriber up created its entry. With a limit of 0 that entry is empty and has
    // to go again; the reference is dead after the erase.
    if (subscriber.watched.empty()) subscribers_.erase(subscriberKey);
    return false;
  }
  // The first spelling of the id is kept, so a subscriber that comes as "bob" and later as "Bob"
  // stays one entry in each watched user's set, and unsubscribeLocked can find it there.
  if (subscriber.id.empty()) subscriber.id = subscriberId;
  subscriber.watched.insert(watchedKey);
  subscriptions_[watchedKey].insert(subscriber.id);
  // The counter has to equal the sum of the watched sets' sizes, so it moves only when a new key
  // is stored.
  ++subscriptionCount_;
  return true;
}

// Follows the subscriber's own watched keys, so the other entries of subscriptions_ need not be
// searched. Subscriptions that others hold on this user are untouched and still apply when it
// returns.
void UserDataCacheMgr::unsubscribeLocked(const std::string& subscriberKey) {
  const auto it = subscribers_.find(subscriberKey);
  if (it == subscribers_.end()) return;
  for (const std::string& watched : it->second.watched) {
    const auto set = subscriptions_.find(watched);
    if (set == subscriptions_.end()) continue;
    set->second.erase(it->second.id);
    if (set->second.empty()) subscriptions_.erase(set);
  }
  subscriptionCount_ -= it->second.watched.size();
  subscribers_.erase(it);
}

std::vector<std::string> UserDataCacheMgr::AddSubscriptions(const std::string& subscriberId,
                                                            const std::string& tenantId,
                                                            const std::vector<std::string>& watchedIds,
                                                            std::size_t limit, std::size_t& refused) {
  std::vector<std::string> subscribed;
  refused = 0;
  const std::string subscriberKey = userKey(subscriberId, tenantId);
  std::lock_guard<std::mutex> lock(lockA_);
  // The limit is tested for each id, so a request can succeed in part. With 2 held, limit 3 and
  // new ids a, b, a, the first a is stored, b is refused and the second a counts as held: the
  // result is a, a and refused is 1.
  for (const std::string& id : watchedIds) {
    if (subscribeLocked(subscriberKey, subscriberId, userKey(id, tenantId), limit)) subscribed.push_back(id);
    else ++refused;
  }
  return subscribed;
}

std::size_t UserDataCacheMgr::CountSubscriptions(const std::string& subscriberId,
                                                 const std::string& tenantId) const {
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = subscribers_.find(userKey(subscriberId, tenantId));
  return it == subscribers_.end() ? 0 : it->second.watched.size();
}

std::size_t UserDataCacheMgr::CountAllSubscriptions() const {
  std::lock_guard<std::mutex> lock(lockA_);
  return subscriptionCount_;
}

std::set<std::string> UserDataCacheMgr::GetSubscribers(const std::string& userId,
                                                       const std::string& tenantId) const {
  const std::string key = userKey(userId, tenantId);
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = subscriptions_.find(key);
  return it == subscriptions_.end() ? std::set<std::string>() : it->second;
}

std::vector<SessionTarget> UserDataCacheMgr::GetSubscriberSessions(const std::string& userId,
                                                                   const std::string& tenantId,
                                                                   bool onlineOnly) const {
  std::vector<SessionTarget> out;
  const std::string key = userKey(userId, tenantId);
  // Subscribers are stored as bare ids, so the user key is rebuilt with the watched user's tenant,
  // the only one a subscriber can come from.
  const std::string tenantSuffix = "@" + upper(tenantId);
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = subscriptions_.find(key);
  if (it == subscriptions_.end()) return out;
  for (const std::string& subscriber : it->second) {
    const UserDataCache* user = findLocked(upper(subscriber) + tenantSuffix);
    // A subscription can exist before its subscriber is registered; until then there is no session
    // to send to.
    if (!user) continue;
    for (const auto& s : user->sessions) {
      if (onlineOnly && !onlineStatus(s.second.status)) continue;
      out.push_back({s.second.loginServer, user->userId, user->tenantId, s.first});
    }
  }
  return out;
}

// When no registration is found, out is left unchanged.
bool UserDataCacheMgr::GetPushInfo(const std::string& key, PushInfo& out) const {
  const std::string k = upper(key);
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = pushes_.find(k);
  if (it == pushes_.end()) return false;
  out = it->second;
  return true;
}

// Push ids are matched exactly, without the upper-casing that keys get. An empty push id finds
// nobody.
std::vector<std::string> UserDataCacheMgr::GetUsersByPushId(const std::string& pushId) const {
  std::lock_guard<std::mutex> lock(lockA_);
  const auto it = pushIds_.find(pushId);
  if (pushId.empty() || it == pushIds_.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

// Removes the registration only; the user's session stays, and an unknown key does nothing.
void UserDataCacheMgr::ErasePushInfo(const std::string& key) {
  const std::string k = upper(key);
  std::lock_guard<std::mutex> lock(lockA_);
  erasePushLocked(k);
}

void UserDataCacheMgr::clearForTest() {
  // Locks in the same order as the updates, which take lockB_ while holding lockA_; the reverse
  // order could deadlock with them.
  std::lock_guard<std::mutex> lock(lockA_);
  std::lock_guard<std::mutex> history(lockB_);
  users_.clear();
  history_.clear();
  tenants_.clear();
  loginServers_.clear();
  subscriptions_.clear();
  subscribers_.clear();
  subscriptionCount_ = 0;
  pushes_.clear();
  pushIds_.clear();
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
