#include "UserMgr.h"

#include <algorithm>
#include <exception>

#include "common/DBManager.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/EdgePeriods.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexUtils::ERROR;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

}  // namespace

UserMgr& UserMgr::instance() {
  static UserMgr manager;
  return manager;
}

UserMgr::UserMgr() { utils(); }

UserMgr::~UserMgr() {
  std::lock_guard<std::mutex> lock(mutex_);
  tenants_.clear();
  scanCodes_.clear();
}

void UserMgr::SetDBManager(WexCommon::DBManager* db) { db_ = db; }
void UserMgr::SetSysDataMgr(WexCommon::SysDataMgr* sys) { sys_ = sys; }

WexCommon::DBManager& UserMgr::db() const {
  WexCommon::DBManager* db = db_;
  return db ? *db : WexCommon::DBManager::instance();
}

WexCommon::SysDataMgr& UserMgr::sys() const {
  WexCommon::SysDataMgr* sys = sys_;
  return sys ? *sys : WexCommon::SysDataMgr::instance();
}

std::string UserMgr::key(const std::string& ssid) {
  std::string k = ssid;
  WexCommon::ToUpperInPlace(k);
  return k;
}

// ---- registry --------------------------------------------------------------------------------

UserListItemPtr UserMgr::GetUserListItem(const std::string& ssid) const {
  if (ssid.empty()) return UserListItemPtr();
  const std::string k = key(ssid);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tenants_.find(k);
  return found == tenants_.end() ? UserListItemPtr() : found->second;
}

void UserMgr::SetUserListItem(const std::string& ssid, const UserListItemPtr& tenant) {
  if (!tenant) return;
  tenant->MarkPublished();
  const std::string k = key(ssid);
  UserListItemPtr replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::move(tenants_[k]);
    tenants_[k] = tenant;
  }
  // The old container, when this was its last holder, is freed outside the
  // lock.
}

void UserMgr::RemoveUserListItem(const std::string& ssid) {
  const std::string k = key(ssid);
  UserListItemPtr removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tenants_.find(k);
    if (found == tenants_.end()) return;
    removed = std::move(found->second);
    tenants_.erase(found);
  }
}

OrgItemPtr UserMgr::GetOrgItem(const std::string& ssid, const std::string& orgId) const {
  const auto tenant = GetUserListItem(ssid);
  return tenant ? tenant->GetOrgItem(orgId, true) : OrgItemPtr();
}

UserMgr::TenantGuardPtr UserMgr::guardOf(const std::string& ssid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  TenantGuardPtr& slot = guards_[key(ssid)];
  if (!slot) slot = std::make_shared<TenantGuard>();
  return slot;
}

UserMgr::MaintenanceLock UserMgr::LockMaintenance(const std::string& ssid) const {
  const TenantGuardPtr guard = guardOf(ssid);
  MaintenanceLock held;
  held.maintenance = std::unique_lock<QueuedMutex>(guard->maintenance);
  held.changes.users_ = this;
  held.changes.ssid_ = ssid;
  held.changes.guard_ = guard;
  held.changes.lock();
  return held;
}

UserMgr::MaintenanceLock UserMgr::LockAdministration(const std::string& ssid) const {
  const TenantGuardPtr guard = guardOf(ssid);
  MaintenanceLock held;
  held.maintenance = std::unique_lock<QueuedMutex>(guard->maintenance);
  held.changes.users_ = this;
  held.changes.ssid_ = ssid;
  held.changes.guard_ = guard;
  return held;
}

UserMgr::MaintenanceLock UserMgr::LockRefresh(const std::string& ssid) const {
  MaintenanceLock held = LockAdministration(ssid);
  // Kept from before the row is read: a request's change the read may have
  // missed is in the list.
  held.changes.kept_ = std::make_unique<ChangeList>();
  std::lock_guard<std::recursive_mutex> lock(held.changes.guard_->changes);
  held.changes.guard_->keeping.push_back(held.changes.kept_.get());
  return held;
}

UserMgr::MaintenanceLock::Changes::Changes(Changes&& other) noexcept
    : users_(other.users_),
      ssid_(std::move(other.ssid_)),
      guard_(std::move(other.guard_)),
      kept_(std::move(other.kept_)),
      owned_(other.owned_) {
  other.owned_ = false;
}

UserMgr::MaintenanceLock::Changes& UserMgr::MaintenanceLock::Changes::operator=(Changes&& other) noexcept {
  if (this != &other) {
    release();
    users_ = other.users_;
    ssid_ = std::move(other.ssid_);
    guard_ = std::move(other.guard_);
    kept_ = std::move(other.kept_);
    owned_ = other.owned_;
    other.owned_ = false;
  }
  return *this;
}

UserMgr::MaintenanceLock::Changes::~Changes() { release(); }

void UserMgr::MaintenanceLock::Changes::lock() {
  guard_->changes.lock();
  owned_ = true;
}

void UserMgr::MaintenanceLock::Changes::unlock() {
  if (kept_ && !kept_->empty()) {
    // After this administration's store: the requests' changes made since
    // it read its rows go over it, in the order they were made.
    const UserListItemPtr tenant = users_->GetUserListItem(ssid_);
    for (const TenantChange& change : *kept_) {
      try {
        if (tenant) change(tenant);
      } catch (const std::exception& e) {
        WexUtils::Utils::instance().writeLog(ERROR, "UserMgr: a change made again ended in an exception: %1%",
                                             e.what());
      }
    }
    kept_->clear();
  }
  owned_ = false;
  guard_->changes.unlock();
}

void UserMgr::MaintenanceLock::Changes::release() noexcept {
  if (!guard_) return;
  try {
    if (owned_) unlock();
    if (kept_) {
      // Changes made after the last store are in the container already.
      std::lock_guard<std::recursive_mutex> lock(guard_->changes);
      auto& keeping = guard_->keeping;
      keeping.erase(std::remove(keeping.begin(), keeping.end(), kept_.get()), keeping.end());
    }
  } catch (...) {
  }
  kept_.reset();
  guard_.reset();
}

QueuedMutex::Entry UserMgr::EnterMaintenance(const std::string& ssid, QueuedMutex::Job later, QueuedMutex::Job late,
                                             std::unique_lock<QueuedMutex>& held) const {
  const TenantGuardPtr guard = guardOf(ssid);
  const QueuedMutex::Entry entry = guard->maintenance.lockOrQueue(
      std::move(later), maintenanceWaitLimit_.load(), std::move(late), WexNetIO::edgePeriods().requestTimeOut);
  if (entry == QueuedMutex::Entry::Held) held = std::unique_lock<QueuedMutex>(guard->maintenance, std::adopt_lock);
  return entry;
}

void UserMgr::SetMaintenanceWaitLimit(std::size_t limit) { maintenanceWaitLimit_ = limit; }

bool UserMgr::ChangeTenant(const std::string& ssid, TenantChange change) {
  if (ssid.empty() || !change) return false;
  const TenantGuardPtr guard = guardOf(ssid);
  std::lock_guard<std::recursive_mutex> lock(guard->changes);
  for (ChangeList* kept : guard->keeping) kept->push_back(change);
  const UserListItemPtr tenant = GetUserListItem(ssid);
  return tenant && change(tenant);
}

// ---- building and reloading ----------------------------------------------------------------

namespace {

// The changes requests make while a build runs, kept for the build to make
// again on its container: opened before the first step reads a table, so
// every change whose write the steps may have missed is in it.
class ChangeJournal {
 public:
  ChangeJournal(std::recursive_mutex& changes, std::vector<UserMgr::ChangeList*>& keeping)
      : changes_(changes), keeping_(keeping) {
    std::lock_guard<std::recursive_mutex> lock(changes_);
    keeping_.push_back(&journal_);
  }
  ~ChangeJournal() {
    std::lock_guard<std::recursive_mutex> lock(changes_);
    keeping_.erase(std::remove(keeping_.begin(), keeping_.end(), &journal_), keeping_.end());
  }
  ChangeJournal(const ChangeJournal&) = delete;
  ChangeJournal& operator=(const ChangeJournal&) = delete;

  // Under the change lock: the changes kept so far, in the order made.
  const UserMgr::ChangeList& changes() const { return journal_; }

 private:
  std::recursive_mutex& changes_;
  std::vector<UserMgr::ChangeList*>& keeping_;
  UserMgr::ChangeList journal_;
};

}  // namespace

bool UserMgr::InitCacheMemData(const std::string& ssid) {
  if (ssid.empty()) {
    utils().writeLog(ERROR, "InitCacheMemData Error");
    return false;
  }
  // The administration's changes wait for the swap, then reach the new
  // container; the requests' changes go on in the old one and are made
  // again on the new one.
  const TenantGuardPtr guard = guardOf(ssid);
  const std::lock_guard<QueuedMutex> building(guard->maintenance);
  ChangeJournal journal(guard->changes, guard->keeping);
  auto tenant = std::make_shared<UserListItem>(db_.load(), sys_.load());
  tenant->SetSSID(ssid);
  tenant->DeferMemberXml();

  using Step = bool (UserMgr::*)(UserListItemPtr);
  struct NamedStep {
    Step step;
    const char* name;
  };
  // The order is load-bearing: memberships need users and departments, the
  // department XML needs the memberships, the role steps need roles, users
  // and departments, and the brand and level steps refresh users inside
  // their departments.
  static const NamedStep fatal[] = {
      {&UserMgr::LoadSysConfigData, "LoadSysConfigData "},
      {&UserMgr::LoadUserInfoData, "LoadUserInfoData "},
      {&UserMgr::LoadOrgInfoData, "LoadOrgInfoData "},
      {&UserMgr::LoadOrgMemberUserData, "LoadOrgMemberUserData "},
      {nullptr, "GenOrgItemXmlData "},
      {&UserMgr::LoadCusGroupInfoData, "LoadCusGroupInfoData "},
      {&UserMgr::LoadRoleInfoData, "LoadRoleInfoData "},
      {&UserMgr::LoadRoleMemberInfoData, "LoadRoleInfoData "},
      {&UserMgr::LoadPowerInfoData, "LoadAceInfoData "},
      {&UserMgr::LoadAceInfoData, "LoadAceInfoData "},
  };
  static const NamedStep nonFatal[] = {
      {&UserMgr::LoadAddinInfoData, "LoadAddinInfoData "},
      {&UserMgr::LoadAppInfoData, "LoadAppInfoData "},
      {&UserMgr::LoadPositionInfoData, "LoadPositionInfoData "},
      {&UserMgr::LoadEmpOperLogMgr, "LoadEmpOperLogMgr "},
      {&UserMgr::LoadUserPackInfo, "LoadUserPackInfo "},
      {&UserMgr::LoadBrandInfoData, "LoadBrandInfoData "},
      {&UserMgr::LoadBrandUserInfoData, "LoadBrandUserInfoData "},
      {&UserMgr::LoadSecLevelInfoData, "LoadSecLevelInfoData "},
      {&UserMgr::LoadUserSecLevelData, "LoadUserSecLevelData "},
      {&UserMgr::LoadCusFaceInfoData, "LoadCusFaceInfoData "},
      {&UserMgr::LoadUserConfigData, "LoadUserConfigData "},
      {&UserMgr::LoadUserInfoPushData, "LoadUserInfoPushData "},
  };
  for (const auto& s : fatal) {
    const bool ok = s.step ? (this->*s.step)(tenant) : tenant->GenOrgItemXmlData();
    if (!ok) {
      utils().writeLog(ERROR, "%1%%2% Error", s.name, ssid);
      return false;
    }
  }
  for (const auto& s : nonFatal)
    if (!(this->*s.step)(tenant)) utils().writeLog(ERROR, "%1%%2% Error", s.name, ssid);
  tenant->GenDeferredMemberXml();
  // Only the replay and the swap hold the change lock: no request waits
  // for the steps.
  const std::lock_guard<std::recursive_mutex> swap(guard->changes);
  if (const UserListItemPtr old = GetUserListItem(ssid)) tenant->TakeOverLiveRecords(*old);
  tenant->MarkPublished();
  for (const TenantChange& change : journal.changes()) change(tenant);
  SetUserListItem(ssid, tenant);
  return true;
}

bool UserMgr::InitAllSaas() {
  TextMap names;
  sys().GetSaasDBNames(names);
  for (const auto& tenant : names)
    if (!InitCacheMemData(tenant.first)) utils().writeLog(ERROR, "InitCacheMemData SaasID empty Error");
  return true;
}

bool UserMgr::ReloadSaasCache(const std::string& ssid) {
  if (!ssid.empty()) return InitCacheMemData(ssid);
  TextMap names;
  sys().GetSaasDBNames(names);
  for (const auto& tenant : names)
    if (!InitCacheMemData(tenant.first)) return false;
  return true;
}

bool UserMgr::UpdateCacheSaas(const std::string& ssid) {
  if (ssid.empty()) {
    utils().writeLog(ERROR, "UpdateCacheSaas: strSSID empty");
    return false;
  }
  const auto record = sys().GetSysSaasItemDB(ssid);
  if (!record) {
    RemoveCacheSaas(ssid);
    utils().writeLog(ERROR, "UpdateCacheSaas: GetSysSaasItemDB empty");
    return false;
  }
  db().AddSaasDB(record->GetSaasID(), record->GetSaasDBName());
  // The rebuild reads the tenant's settings; until then, and when that
  // read fails, the record keeps those in force.
  sys().AddCacheSaasItem(record, true);
  InitCacheMemData(ssid);
  return true;
}

bool UserMgr::RemoveCacheSaas(const std::string& ssid) {
  if (ssid.empty()) {
    utils().writeLog(ERROR, "RemoveCacheSaas: strSSID empty");
    return false;
  }
  sys().RemoveCacheSaasItem(ssid);
  // A rebuild of the tenant under way would publish its container after
  // this removal: the container goes once that rebuild has swapped.
  const auto maintenance = LockMaintenance(ssid);
  RemoveUserListItem(ssid);
  return true;
}

void UserMgr::ReloadUserInfoPush(const std::string& ssid) {
  const auto maintenance = LockMaintenance(ssid);
  if (const auto tenant = GetUserListItem(ssid)) LoadUserInfoPushData(tenant);
}

bool UserMgr::ReloadAllData() {
  const int64_t started = utils().DateTimeMsecs();
  bool ok = sys().InitData();
  if (!ok) {
    utils().writeLog(ERROR, "Init SysData Error");
  } else if (!(ok = db().InitSaasDBManager())) {
    utils().writeLog(ERROR, "InitSaasDBManager Error");
  } else {
    InitAllSaas();
  }
  utils().writeLog(WexUtils::DEBUG, "Init CacheData Cost %1%", utils().DateTimeMsecs() - started);
  return ok;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
