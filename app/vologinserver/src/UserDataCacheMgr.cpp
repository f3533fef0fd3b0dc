/*
 * Holds the login server's shared picture of who is online and turns it into the status document.
 * A user's record is filed under its key, user id and tenant joined by "@", and that key is also
 * listed in its tenant's set; methods that add, move or erase a record change both under the same
 * lock. The document is made in two steps: a snapshot copies records and push data under the lock,
 * then the XML is built from the copy without it. File routes, scan codes and latest logins are
 * separate tables that share only the lock.
 */
#include "UserDataCacheMgr.h"

#include "DownloadRuns.h"
#include "common/HandlerCommon.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::TcpConnectionPtr;

namespace {

bool isMobileType(const std::string& type) { return type == "4" || type == "5"; }

// Writes the leading space itself, so callers can chain attributes straight after an element name.
// The value is escaped here because names and status texts may hold quotes or angle brackets.
void appendAttribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += WexCommon::xmlAttributeEscape(value);
  out += '"';
}

}  // namespace

// This initialiser takes the place of the member's default of 0, so an entry counts as logged in
// now until someone sets another time.
PlatformSession::PlatformSession() : loginTime(WexUtils::Utils::instance().DateTimeMsecs()) {}

UserDataCacheMgr& UserDataCacheMgr::instance() {
  static UserDataCacheMgr mgr;
  return mgr;
}

// The result is a private copy: changing it does not touch the cache, and writing it back later
// could overwrite another thread's change, which ModifyUserData avoids.
UserDataCachePtr UserDataCacheMgr::GetUserData(const std::string& userKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(userKey);
  if (it == users_.end()) return nullptr;
  return std::make_shared<UserDataCache>(it->second);
}

bool UserDataCacheMgr::ReadUserData(const std::string& userKey,
                                    const std::function<void(const UserDataCache&)>& read) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(userKey);
  if (it == users_.end()) return false;
  read(it->second);
  return true;
}

std::string UserDataCacheMgr::GetUserName(const std::string& userKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(userKey);
  return it == users_.end() ? std::string() : it->second.userName;
}

bool UserDataCacheMgr::HasUserData(const std::string& userKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  return users_.count(userKey) > 0;
}

void UserDataCacheMgr::SetUserData(const std::string& userKey, const UserDataCachePtr& record) {
  if (!record) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(userKey);
  // A record moved to another tenant must not stay listed under the old one.
  if (it != users_.end() && it->second.ssid != record->ssid) {
    auto t = tenantUsers_.find(it->second.ssid);
    if (t != tenantUsers_.end()) t->second.erase(userKey);
  }
  users_[userKey] = *record;
  tenantUsers_[record->ssid].insert(userKey);
}

// The caller must already hold mutex_; it is not recursive, so locking again here would deadlock.
// The tenant's set is cleaned first because the record that names the tenant is gone after the
// erase.
void UserDataCacheMgr::eraseUserLocked(const std::string& userKey) {
  const auto it = users_.find(userKey);
  if (it == users_.end()) return;
  auto t = tenantUsers_.find(it->second.ssid);
  if (t != tenantUsers_.end()) t->second.erase(userKey);
  users_.erase(it);
}

void UserDataCacheMgr::RemoveUserData(const std::string& userKey) {
  std::lock_guard<std::mutex> lock(mutex_);
  eraseUserLocked(userKey);
}

bool UserDataCacheMgr::ModifyUserData(const std::string& userKey,
                                      const std::function<void(UserDataCache&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = users_.find(userKey);
  if (it == users_.end()) return false;
  // Kept because the change may move the user to another tenant while the key is still listed
  // under the old one.
  const std::string ssidBefore = it->second.ssid;
  change(it->second);
  if (it->second.platforms.empty()) {
    // If a change both moves the user from T1 to T2 and clears the platforms, the key is still in
    // T1's set. Putting T1 back lets the erase look in the right set.
    it->second.ssid = ssidBefore;
    eraseUserLocked(userKey);
  } else if (it->second.ssid != ssidBefore) {
    auto t = tenantUsers_.find(ssidBefore);
    if (t != tenantUsers_.end()) t->second.erase(userKey);
    tenantUsers_[it->second.ssid].insert(userKey);
  }
  return true;
}

// Applies one session's state to the user's record, creating the record if needed. For user 1001A,
// tenant T and type 4 the record's key is "1001A@T" and the push key "1001A@T@4". Push data is
// stored for types 4 and 5 only.
void UserDataCacheMgr::UpdatePlatformSession(const std::string& userId, const std::string& userName,
                                             const std::string& ssid, const std::string& type,
                                             const PlatformSession& session, const PushInfo& push) {
  const std::string key = userId + "@" + ssid;
  const std::string pushKey = key + "@" + type;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = users_.find(key);
  if (it == users_.end()) {
    // Even an offline entry is stored for a user not cached yet.
    UserDataCache record;
    record.userId = userId;
    record.userName = userName;
    record.ssid = ssid;
    record.platforms.emplace(type, session);
    users_.emplace(key, std::move(record));
    tenantUsers_[ssid].insert(key);
    if (isMobileType(type)) pushInfos_[pushKey] = push;
    return;
  }
  if (session.status != "0") {
    it->second.platforms[type] = session;
    if (isMobileType(type)) pushInfos_[pushKey] = push;
    return;
  }
  // Status "0" takes away this platform alone. A user with types 1 and 4 stays cached when 1 goes
  // offline, and is erased once 4 does too.
  it->second.platforms.erase(type);
  if (it->second.platforms.empty()) eraseUserLocked(key);
}

namespace {

void appendUserXml(const UserStatusSnapshot::User& user, std::string& out) {
  out += "<u";
  appendAttribute(out, "s1", user.record.userId);
  appendAttribute(out, "s2", user.record.userName);
  out += '>';
  for (const auto& entry : user.record.platforms) {
    const std::string& type = entry.first;
    const PlatformSession& s = entry.second;
    out += "<p";
    appendAttribute(out, "s1", type);
    appendAttribute(out, "s2", s.status);
    appendAttribute(out, "s3", s.statusDesc);
    appendAttribute(out, "s4", s.mac);
    appendAttribute(out, "s5", s.ip);
    appendAttribute(out, "s6", std::to_string(s.loginTime));
    appendAttribute(out, "s7", s.clientVersion);
    // Only mobile entries carry s8 to s11. When no push data was found, s8 and s9 are still
    // written, but empty.
    if (isMobileType(type)) {
      PushInfo push;
      const auto p = user.push.find(type);
      if (p != user.push.end()) push = p->second;
      appendAttribute(out, "s8", push.pushId);
      appendAttribute(out, "s9", push.bundleId);
      appendAttribute(out, "s10", s.keepOnDisconnect ? "1" : "0");
      appendAttribute(out, "s11", s.keptOffline ? "1" : "0");
    }
    out += " />";
  }
  out += "</u>";
}

}  // namespace

UserStatusSnapshot UserDataCacheMgr::SnapshotUserStatus() {
  UserStatusSnapshot snapshot;
  std::lock_guard<std::mutex> lock(mutex_);
  snapshot.tenants.reserve(tenantUsers_.size());
  // Erasing a user leaves its tenant's set in place, so a tenant whose last user has gone is still
  // listed, with no users.
  for (const auto& tenant : tenantUsers_) {
    snapshot.tenants.emplace_back(tenant.first, std::vector<UserStatusSnapshot::User>());
    auto& users = snapshot.tenants.back().second;
    users.reserve(tenant.second.size());
    for (const auto& key : tenant.second) {
      const auto it = users_.find(key);
      if (it == users_.end()) continue;
      users.push_back({it->second, {}});
      for (const auto& platform : it->second.platforms) {
        if (!isMobileType(platform.first)) continue;
        // The key must be put together exactly as in UpdatePlatformSession, or the push data is
        // not found.
        const auto p = pushInfos_.find(it->second.userId + "@" + tenant.first + "@" + platform.first);
        if (p != pushInfos_.end()) users.back().push.emplace(platform.first, p->second);
      }
    }
  }
  return snapshot;
}

// Replaces what out held. The elements nest as list, tenant, user and platform, in the sorted
// order of the maps and sets the snapshot was copied from.
void UserDataCacheMgr::BuildUserStatusXml(const UserStatusSnapshot& snapshot, std::string& out) {
  out = "<l>";
  for (const auto& tenant : snapshot.tenants) {
    out += "<s";
    appendAttribute(out, "s1", tenant.first);
    out += '>';
    for (const auto& user : tenant.second) appendUserXml(user, out);
    out += "</s>";
  }
  out += "</l>";
}

void UserDataCacheMgr::BuildUserStatusXml(std::string& out) { BuildUserStatusXml(SnapshotUserStatus(), out); }

void UserDataCacheMgr::SetFileRoute(const std::string& key, const TcpConnectionPtr& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileRoutes_[key] = connection;
}

TcpConnectionPtr UserDataCacheMgr::GetFileRoute(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = fileRoutes_.find(key);
  return it == fileRoutes_.end() ? nullptr : it->second;
}

void UserDataCacheMgr::RemoveFileRoute(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileRoutes_.erase(key);
}

void UserDataCacheMgr::SetScanCodeConnection(const std::string& code,
                                             const TcpConnectionPtr& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A connection waits under one code at most: when it comes back with code B, its entry for code
  // A is dropped. That is why the search may stop at the first match. A null connection skips this
  // and is stored as it is.
  if (connection) {
    for (auto it = scanCodes_.begin(); it != scanCodes_.end(); ++it) {
      if (it->second && it->second->id() == connection->id()) {
        scanCodes_.erase(it);
        break;
      }
    }
  }
  scanCodes_[code] = connection;
}

TcpConnectionPtr UserDataCacheMgr::GetScanCodeConnection(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = scanCodes_.find(code);
  return it == scanCodes_.end() ? nullptr : it->second;
}

void UserDataCacheMgr::RemoveScanCode(const std::string& code) {
  std::lock_guard<std::mutex> lock(mutex_);
  scanCodes_.erase(code);
}

void UserDataCacheMgr::RemoveConnectionRoutes(const std::string& connectionId) {
  // An empty id would otherwise erase whatever is filed under the bare key "Edge".
  if (connectionId.empty()) return;
  // Called before the lock is taken, so the cache's lock is not held during a call into another
  // object.
  DownloadRuns::instance().forget(connectionId);
  std::lock_guard<std::mutex> lock(mutex_);
  fileRoutes_.erase(connectionId);
  // One connection can own two routes, one under its id and one under "Edge" followed by the id.
  fileRoutes_.erase("Edge" + connectionId);
  for (auto it = scanCodes_.begin(); it != scanCodes_.end();) {
    if (it->second && it->second->id() == connectionId)
      it = scanCodes_.erase(it);
    else
      ++it;
  }
}

// Keeps the pointer, not a copy, so the caller must not change the object afterwards:
// GetUserLoginInfo may be reading it in another thread. The key is the user id without the tenant,
// so a later login with the same id replaces the earlier one.
void UserDataCacheMgr::SetUserLoginInfo(const UserLoginInfoxPtr& info) {
  if (!info) return;
  std::lock_guard<std::mutex> lock(mutex_);
  loginInfos_[info->userId] = info;
}

// On false, out is left as the caller passed it.
bool UserDataCacheMgr::GetUserLoginInfo(const std::string& userId, UserLoginInfox& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = loginInfos_.find(userId);
  if (it == loginInfos_.end() || !it->second) return false;
  out = *it->second;
  return true;
}

void UserDataCacheMgr::clearForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  users_.clear();
  tenantUsers_.clear();
  pushInfos_.clear();
  fileRoutes_.clear();
  scanCodes_.clear();
  loginInfos_.clear();
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
