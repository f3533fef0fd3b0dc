// What the login server knows about the users logged in through it: their
// platform sessions, mobile push data and latest login, grouped by tenant,
// plus the two small routing tables of file transfers and QR-code logins.
// One process-wide object; every operation holds its one lock from start to
// end and hands out copies, so no caller works on cached data under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VOLoginServer {

// One platform entry of a user.
struct PlatformSession {
  PlatformSession();  // loginTime = now (microseconds)

  std::string status;
  std::string statusDesc;
  std::string serverName;
  std::string clientVersion;
  std::string mac;
  std::string ip;
  int64_t loginTime = 0;
  uint8_t keptOffline = 0;
  uint8_t keepOnDisconnect = 0;
};

struct PushInfo {
  std::string pushId;
  std::string bundleId;
};

struct UserDataCache {
  std::string userId;
  std::string userName;
  std::string ssid;
  std::map<std::string, PlatformSession> platforms;  // session type -> entry
};
using UserDataCachePtr = std::shared_ptr<UserDataCache>;

// The latest login of a user id.
struct UserLoginInfox {
  std::string status;
  std::string userId;
  std::string ssid;
  std::string platform;
  std::string userName;
  std::string mac;
  std::string ip;
  std::string clientVersion;
  std::string pushId;
  std::string bundleId;
  std::string devPush;
  std::string loginFlag;
};
using UserLoginInfoxPtr = std::shared_ptr<UserLoginInfox>;

// What the status synchronisation lists, copied under the cache's lock so
// that the document is made after it: per tenant, its users, each with the
// push data of its mobile sessions (by session type).
struct UserStatusSnapshot {
  struct User {
    UserDataCache record;
    std::map<std::string, PushInfo> push;
  };
  std::vector<std::pair<std::string, std::vector<User>>> tenants;
};

class UserDataCacheMgr {
 public:
  static UserDataCacheMgr& instance();
  UserDataCacheMgr(const UserDataCacheMgr&) = delete;
  UserDataCacheMgr& operator=(const UserDataCacheMgr&) = delete;

  UserDataCachePtr GetUserData(const std::string& userKey);
  // Reads one user's record under the lock instead of copying it: read gets
  // the record and must not call the cache. False (and no call) when the
  // user is not cached.
  bool ReadUserData(const std::string& userKey,
                    const std::function<void(const UserDataCache&)>& read);
  // The user's name, empty when the user is not held: every forwarded
  // request asks, so it copies one string, not the whole record.
  std::string GetUserName(const std::string& userKey);
  bool HasUserData(const std::string& userKey);
  void SetUserData(const std::string& userKey, const UserDataCachePtr& record);
  void RemoveUserData(const std::string& userKey);
  // Changes one user's record in a single step under the lock, so a change
  // made by another thread cannot fall between a read and a write back. The
  // change must not call the cache. A record left without platforms is
  // removed. False (and no call) when the user is not cached.
  bool ModifyUserData(const std::string& userKey, const std::function<void(UserDataCache&)>& change);

  void UpdatePlatformSession(const std::string& userId, const std::string& userName,
                             const std::string& ssid, const std::string& type,
                             const PlatformSession& session, const PushInfo& push);
  UserStatusSnapshot SnapshotUserStatus();
  // The document of a snapshot; it takes no lock.
  static void BuildUserStatusXml(const UserStatusSnapshot& snapshot, std::string& out);
  void BuildUserStatusXml(std::string& out);

  void SetFileRoute(const std::string& key, const WexNetIO::TcpConnectionPtr& connection);
  WexNetIO::TcpConnectionPtr GetFileRoute(const std::string& key);
  void RemoveFileRoute(const std::string& key);

  void SetScanCodeConnection(const std::string& code, const WexNetIO::TcpConnectionPtr& connection);
  WexNetIO::TcpConnectionPtr GetScanCodeConnection(const std::string& code);
  void RemoveScanCode(const std::string& code);

  // Forgets the file routes, download runs and the waiting QR code of one
  // client connection, so a connection that is gone is not kept alive by them.
  void RemoveConnectionRoutes(const std::string& connectionId);

  void SetUserLoginInfo(const UserLoginInfoxPtr& info);
  bool GetUserLoginInfo(const std::string& userId, UserLoginInfox& out);

  // Test seam: back to the empty cache of a process start.
  void clearForTest();

 private:
  UserDataCacheMgr() = default;

  void eraseUserLocked(const std::string& userKey);

  std::mutex mutex_;
  // Every forwarded request looks its sender up here, under the one lock:
  // a hash lookup holds it far shorter than a walk of a tree of strings.
  // Listed in no order (the tenants' sets give the status document's).
  std::unordered_map<std::string, UserDataCache> users_;
  std::map<std::string, std::set<std::string>> tenantUsers_;
  std::map<std::string, PushInfo> pushInfos_;
  std::map<std::string, WexNetIO::TcpConnectionPtr> fileRoutes_;
  std::map<std::string, WexNetIO::TcpConnectionPtr> scanCodes_;
  std::map<std::string, UserLoginInfoxPtr> loginInfos_;
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
