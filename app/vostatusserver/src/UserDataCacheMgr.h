// Who is online, in memory only: every user's sessions by device type with
// the login server that holds each, the last report of every device type
// ever seen for a user (the login history), the status subscriptions and the
// mobile push registrations. One process-wide object; every operation runs
// under the registry's lock from start to end and hands out copies, so no
// caller works on registry data without the lock.
//
// Keys made from user and tenant ids are upper-cased, so an id written in
// other letter case by another server names the same user; records keep the
// ids as they first arrived.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VOStatusServer {

// The keep-online bit of a session's login flag.
constexpr int64_t kKeepOnlineBit = 4096;

// One session of one device type.
struct PlatformSession {
  PlatformSession();  // time = now

  std::string status;  // "0" offline, anything else an online state
  std::string statusDesc;
  std::string loginServer;  // ServerName of the login server that reported it
  std::string clientVersion;
  std::string mac;
  std::string ip;
  int64_t time = 0;  // microseconds since 1970
  // Reported online only because its keep-online flag let it stay.
  uint8_t pushKept = 0;
  uint8_t keepOnline = 0;
};

struct UserDataCache {
  std::string userId;
  std::string userName;
  std::string tenantId;
  std::map<std::string, PlatformSession> sessions;  // device type -> session
  int64_t time = 0;  // the newest update applied
};
using UserDataCachePtr = std::shared_ptr<UserDataCache>;

struct PushInfo {
  std::string pushId;
  std::string bundleId;
  bool devPush = false;
};

// One change of a user's session of one device type. A login server's
// report names that server in session.loginServer; the status server's own
// changes (a take-over of a push id, a lay-out) are not reports.
struct SessionReport {
  std::string userId;
  std::string userName;
  std::string tenantId;
  std::string deviceType;
  PlatformSession session;
  PushInfo push;     // login and sync only
  int64_t time = 0;  // the time the report stands for
  bool report = true;
};

// What became of an update. A report is ignored when the same login server
// already reported a newer time for that user and device type (frames of
// one server handled out of order), or when it says "0" of a session that
// another login server holds (a late report of a dropped client); an
// ignored report changes nothing and must notify nobody.
enum class UpdateResult { kApplied, kIgnored };

// A session that ended because its login server left it out of its list.
struct EndedSession {
  std::string userId;
  std::string userName;
  std::string tenantId;
  std::string deviceType;
  std::string status;  // as recorded: "0", or the kept status of a push-kept device
  std::string statusDesc;
};

// Where a notice to one session goes.
struct SessionTarget {
  std::string loginServer;
  std::string userId;
  std::string tenantId;
  std::string deviceType;
};

class UserDataCacheMgr {
 public:
  static UserDataCacheMgr& instance();
  UserDataCacheMgr();
  UserDataCacheMgr(const UserDataCacheMgr&) = delete;
  UserDataCacheMgr& operator=(const UserDataCacheMgr&) = delete;

  // "USER@TENANT": the registry's key of a user.
  static std::string userKey(const std::string& userId, const std::string& tenantId);

  // A copy of the record of "user@tenant" (any letter case), or null.
  UserDataCachePtr GetUserDataCache(const std::string& userKey) const;

  // A login-time report (771, 11) or the removal of a session the status
  // server decides itself: status "0" removes the session (and, for device
  // types "4" and "5", its push registration); another status stores it
  // whole with its push registration. A "0" for a user not registered
  // creates nobody.
  UpdateResult LoginUpdate(const SessionReport& update);
  // A status change (769, a lay-out): status "0" keeps a "5" session at
  // "0" and removes any other; another status stores status, description,
  // login server and push-kept flag. A reported "0" from device type "4"
  // whose session may stay online keeps that session's status, with the
  // push-kept flag set. recorded receives the status as recorded.
  UpdateResult StatusUpdate(const SessionReport& update, std::string* recorded = nullptr);
  // One session of a login server's list (773): a user not registered is
  // created with its push registration (not by a "0"); a registered one
  // gets the session updated or, with "0", removed.
  UpdateResult SyncUpdate(const SessionReport& update);
  // A login server's list stands for all its sessions: each session it
  // holds that the list left out (listed: user keys + "@" + device type)
  // and that it last reported at or before listTime ends as a status change
  // to "0" at listTime would end it.
  std::vector<EndedSession> EndLeftOutSessions(const std::string& loginServer, int64_t listTime,
                                               const std::set<std::string>& listed);

  // The last session reported for each device type of the user.
  std::map<std::string, PlatformSession> GetLoginInfo(const std::string& userKey) const;

  std::vector<UserDataCache> GetSSIDUsers(const std::string& tenantId) const;
  // User id -> record copy.
  std::map<std::string, UserDataCache> GetSSIDUserMap(const std::string& tenantId) const;
  // Positions start up to (not including) the smaller of end and the
  // tenant's count, in key order; nothing for a negative end or start, or
  // a start past the count.
  std::vector<UserDataCache> GetSSIDUserRange(const std::string& tenantId, int64_t start,
                                              int64_t end) const;
  std::size_t CountAllUsers() const;
  std::size_t CountSSIDUsers(const std::string& tenantId) const;
  std::size_t CountLoginServerUsers(const std::string& loginServer) const;

  // The subscriptions of one 768: each watched id (of the subscriber's
  // tenant, any letter case) is stored once however often it is named,
  // unless the subscriber already holds limit subscriptions. The ids that
  // are now subscribed (new or not), in the order given; refused: how many
  // were not stored for the limit. A subscriber's subscriptions go when it
  // leaves the registry (its last session ends, or it logs out before it
  // was registered).
  std::vector<std::string> AddSubscriptions(const std::string& subscriberId, const std::string& tenantId,
                                            const std::vector<std::string>& watchedIds, std::size_t limit,
                                            std::size_t& refused);
  // The subscriptions the subscriber holds.
  std::size_t CountSubscriptions(const std::string& subscriberId, const std::string& tenantId) const;
  // Every subscription held, of all subscribers.
  std::size_t CountAllSubscriptions() const;
  std::set<std::string> GetSubscribers(const std::string& userId, const std::string& tenantId) const;
  // The sessions of every registered subscriber of the user, looked up in
  // the user's tenant, subscribers in set order and their sessions in
  // device-type order; with onlineOnly, only sessions whose status has a
  // numeric value other than 0.
  std::vector<SessionTarget> GetSubscriberSessions(const std::string& userId,
                                                   const std::string& tenantId,
                                                   bool onlineOnly) const;

  // Push key: "user@tenant@device type".
  static std::string pushKey(const std::string& userId, const std::string& tenantId,
                             const std::string& deviceType);
  bool GetPushInfo(const std::string& pushKey, PushInfo& out) const;
  // Every push key registered with exactly that push id, in key order.
  std::vector<std::string> GetUsersByPushId(const std::string& pushId) const;
  void ErasePushInfo(const std::string& pushKey);

  // Test seam: the empty registry of a process start.
  void clearForTest();

 private:
  // A login server's newest report time for one device type.
  struct Report {
    std::string deviceType;
    std::string loginServer;
    int64_t time = 0;
  };
  struct History {
    std::map<std::string, PlatformSession> sessions;  // device type -> last session
    std::vector<Report> reports;
  };

  static bool isMobile(const std::string& deviceType);
  // The ordering rules of a report; the caller holds lockA_.
  bool ignoredLocked(const std::string& key, const SessionReport& update, bool offline) const;
  // The history entry and the reporting server's report time; lockA_ held.
  void SetLoginInfo(const std::string& key, const SessionReport& update);
  void createLocked(const std::string& key, const SessionReport& update);
  // Removes the session; the record, when it was the last. lockA_ held.
  void eraseSessionLocked(const std::string& key, const std::string& deviceType);
  void setPushLocked(const std::string& pushKey, const PushInfo& push);
  void erasePushLocked(const std::string& pushKey);
  const UserDataCache* findLocked(const std::string& key) const;
  // Stores one subscription; false when the subscriber is at the limit.
  bool subscribeLocked(const std::string& subscriberKey, const std::string& subscriberId,
                       const std::string& watchedKey, std::size_t limit);
  // The subscriber's subscriptions go (user key of the subscriber).
  void unsubscribeLocked(const std::string& subscriberKey);

  mutable std::mutex lockA_;
  mutable std::mutex lockB_;
  std::map<std::string, UserDataCache> users_;
  std::map<std::string, History> history_;  // under lockB_, never erased
  std::map<std::string, std::set<std::string>> tenants_;
  std::map<std::string, std::set<std::string>> loginServers_;
  // Watched user key -> the subscribers' ids as they arrived.
  std::map<std::string, std::set<std::string>> subscriptions_;
  // Subscriber user key -> its id as it arrived and the watched user keys.
  struct Subscriber {
    std::string id;
    std::set<std::string> watched;
  };
  std::map<std::string, Subscriber> subscribers_;
  std::size_t subscriptionCount_ = 0;
  std::map<std::string, PushInfo> pushes_;
  std::map<std::string, std::set<std::string>> pushIds_;  // push id -> push keys
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
