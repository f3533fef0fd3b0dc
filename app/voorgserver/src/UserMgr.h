// The organisation server's directory manager: the one registry of the
// tenants' directory containers. It builds a tenant's container from the
// tenant database apart from the one in use and swaps it in whole (at
// start, every six hours and when the administration reports a tenant
// change), hands containers to readers, answers the directory lookups of the
// request handlers, reads and writes single user fields, and renders the
// organisation sync.
//
// Locks: the registry lock is held for one map operation, never while a
// container is built or a query runs, and may be held while a container
// lock is taken (never the other way round). Each tenant has two mutexes
// of its own, outside its container, taken before any other lock and in
// this order (both recursive: the operations call one another):
// - the maintenance lock: a build holds it from its first step to the
//   swap, and every operation of the administration's cache-change
//   commands holds it for its whole run, so such a change that arrives
//   during a rebuild waits and is applied to the new container, and two
//   of them never interleave; a command that finds it held waits in its
//   queue holding no thread (EnterMaintenance);
// - the change lock: held by every change of the container in use for its
//   map operations only: the administration's around their cache edits
//   (their reads and writes of the database come before or after, and a
//   change of many users takes it once per batch of them), the requests'
//   (ChangeTenant) for their few map operations, and a build only to
//   replay the requests' changes made while it ran and to swap. The
//   requests' changes made while a build or an administration reads rows
//   are made again after its store (MaintenanceLock). So no change stores
//   over another's copy, and a request waits neither for a rebuild nor for
//   an administration's statements.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EmpAllPower.h"
#include "QueuedMutex.h"
#include "UserListItem.h"
#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace VOOrgServer {

class UserMgr {
 public:
  using TextMap = std::map<std::string, std::string>;

  static UserMgr& instance();
  virtual ~UserMgr();
  UserMgr(const UserMgr&) = delete;
  UserMgr& operator=(const UserMgr&) = delete;

  // The shell objects the manager works with; null means their instance().
  // Tests set their own before they load a tenant.
  void SetDBManager(WexCommon::DBManager* db);
  void SetSysDataMgr(WexCommon::SysDataMgr* sys);
  WexCommon::DBManager& db() const;
  WexCommon::SysDataMgr& sys() const;

  // ---- user-field names (no state of the manager) --------------------------------------
  static bool InitUserInfoNameData();
  // False when the key has no entry (both outputs empty) or no column
  // (DEPTINFO: the type is still given).
  static bool GetUserFieldColumn(const std::string& key, std::string& column, int32_t& type);
  // 27 for a key without an entry.
  static int32_t GetUserFieldType(const std::string& key);
  // 0 for a key without an entry; entry n of the field table weighs 2^(n-1).
  static int32_t GetUserFieldWeight(const std::string& key);

  // ---- registry --------------------------------------------------------------------------
  UserListItemPtr GetUserListItem(const std::string& ssid) const;
  void SetUserListItem(const std::string& ssid, const UserListItemPtr& tenant);
  void RemoveUserListItem(const std::string& ssid);
  // A private copy of the department, or empty.
  OrgItemPtr GetOrgItem(const std::string& ssid, const std::string& orgId) const;
  // A change a request makes to its tenant's cache after its own database
  // write. It is given the container to change and finds its records there
  // by id; made twice it leaves what it leaves made once. Its result is the
  // caller's.
  using TenantChange = std::function<bool(const UserListItemPtr&)>;
  using ChangeList = std::vector<TenantChange>;

 private:
  struct TenantGuard;
  using TenantGuardPtr = std::shared_ptr<TenantGuard>;

 public:
  // What an administration's change holds: the tenant's maintenance lock
  // for its whole run and its change lock (`changes`) around its cache
  // edits. For a refresh of a row that requests change too (LockRefresh),
  // the changes requests make to the tenant while it holds the maintenance
  // lock alone (its read of the row) are kept, and each time it lets the
  // change lock go (its store done) they are made again: a row read before
  // a request changed it never stores over that request's change.
  class MaintenanceLock {
   public:
    class Changes {
     public:
      Changes() = default;
      Changes(Changes&& other) noexcept;
      Changes& operator=(Changes&& other) noexcept;
      ~Changes();
      void lock();
      // Makes again the requests' changes kept so far, then lets go.
      void unlock();
      bool owns_lock() const { return owned_; }

     private:
      friend class UserMgr;
      void release() noexcept;
      const UserMgr* users_ = nullptr;
      std::string ssid_;
      TenantGuardPtr guard_;
      // The requests' changes kept for a refresh; null for any other.
      std::unique_ptr<ChangeList> kept_;
      bool owned_ = false;
    };
    std::unique_lock<QueuedMutex> maintenance;
    // Declared after the maintenance lock, so let go before it.
    Changes changes;
  };
  // Both locks, the change lock from the start: a change that reads no row.
  MaintenanceLock LockMaintenance(const std::string& ssid) const;
  // The maintenance lock held and the change lock not yet: an
  // administration's change that reads or writes the database locks
  // `changes` only around its cache edits, which start from the records
  // the cache holds then.
  MaintenanceLock LockAdministration(const std::string& ssid) const;
  // The same for a refresh that stores what it read of a user's row: the
  // requests' changes made since are made again after its store.
  MaintenanceLock LockRefresh(const std::string& ssid) const;
  // An administration command's entry to its tenant's maintenance lock with
  // no thread waiting for it. Held: `held` holds it now. Queued: `later`
  // runs once the lock is free, holding it, on the thread that let it go.
  // Refused: SetMaintenanceWaitLimit's count of commands waits already.
  // A queued command whose turn comes after the edge request time-out (its
  // caller has given it up as failed) runs `late` in place of `later`.
  QueuedMutex::Entry EnterMaintenance(const std::string& ssid, QueuedMutex::Job later, QueuedMutex::Job late,
                                      std::unique_lock<QueuedMutex>& held) const;
  void SetMaintenanceWaitLimit(std::size_t limit);

  // Makes the change to the container in use under the tenant's change
  // lock; while a rebuild of the tenant runs, the change is also kept and
  // made again on the new container just before the swap, so it is in
  // whichever container is current once it is done; while an
  // administration reads the tenant's rows, it is kept and made again after
  // that administration's store. False (the change still kept) when the
  // tenant has no container.
  bool ChangeTenant(const std::string& ssid, TenantChange change);
  // Fields of the user's record as it is when the change is made: a copy
  // changed by edit, stored, and refreshed in his departments. False when
  // the tenant or the user is not cached.
  bool ChangeCacheUser(const std::string& ssid, const std::string& userId, std::function<void(UserItem&)> edit);
  // Stores the user read from the database unless the tenant has him by
  // then; false when it had.
  bool AddMissingUserItem(const std::string& ssid, const UserItemPtr& user);

  // ---- building and reloading --------------------------------------------------------------
  bool InitCacheMemData(const std::string& ssid);
  // Every tenant of the system data, in id order; always true.
  bool InitAllSaas();
  // One tenant, or (empty id) all of them, stopping at the first failure.
  bool ReloadSaasCache(const std::string& ssid);
  bool UpdateCacheSaas(const std::string& ssid);
  bool RemoveCacheSaas(const std::string& ssid);
  void ReloadUserInfoPush(const std::string& ssid);
  // The periodic reload: system data, then (when that succeeded) the tenant
  // databases, then (when that succeeded) every directory. The start-up
  // arms it every DirectoryPeriods::reload.
  bool ReloadAllData();

  // ---- load steps of the directory (fatal to a build but the change log) ------------------
  bool LoadSysConfigData(UserListItemPtr tenant);
  bool LoadUserInfoData(UserListItemPtr tenant);
  bool LoadOrgInfoData(UserListItemPtr tenant);
  bool LoadOrgMemberUserData(UserListItemPtr tenant);
  bool LoadCusGroupInfoData(UserListItemPtr tenant);
  bool LoadRoleInfoData(UserListItemPtr tenant);
  bool LoadRoleMemberInfoData(UserListItemPtr tenant);
  bool LoadPowerInfoData(UserListItemPtr tenant);
  bool LoadAceInfoData(UserListItemPtr tenant);
  bool LoadEmpOperLogMgr(UserListItemPtr tenant);
  bool LoadLastOperDate(UserListItemPtr tenant);
  // Refreshes the user's member record in each of his departments (keeping
  // its order and position) and rebuilds their member XML.
  bool UpdateOrgMemberUser(UserListItemPtr tenant, const UserItemPtr& user);
  // The same for several users: each department is copied and its member
  // XML built once.
  bool UpdateOrgMemberUsers(UserListItemPtr tenant, const std::vector<UserItemPtr>& users);

  // ---- load steps of the side lists (never fatal) -----------------------------------------
  bool LoadAddinInfoData(UserListItemPtr tenant);
  bool LoadAppInfoData(UserListItemPtr tenant);
  bool LoadPositionInfoData(UserListItemPtr tenant);
  bool LoadUserPackInfo(UserListItemPtr tenant);
  bool LoadBrandInfoData(UserListItemPtr tenant);
  bool LoadBrandUserInfoData(UserListItemPtr tenant);
  bool LoadSecLevelInfoData(UserListItemPtr tenant);
  bool LoadUserSecLevelData(UserListItemPtr tenant);
  bool LoadCusFaceInfoData(UserListItemPtr tenant);
  bool LoadUserConfigData(UserListItemPtr tenant);
  bool LoadUserInfoPushData(UserListItemPtr tenant);

  // ---- lookups (the tenant's container; private copies of records) -------------------------
  UserItemPtr GetUserItem(const std::string& ssid, const std::string& userId) const;
  UserItemPtr GetUserItemByLogin(const std::string& ssid, const std::string& login) const;
  bool HasUserItem(const std::string& ssid, const std::string& userId) const;
  bool GetMulUserItems(const std::string& ssid, const std::string& ids, UserItemMap& out) const;
  // With role visibility, false for a department the user may not see.
  bool GetOrgFullXml(const std::string& ssid, const std::string& userId, const std::string& orgId,
                     std::string& xml) const;
  bool GetAllOrgXml(const std::string& ssid, const std::string& userId, std::string& xml,
                    std::string& syncId) const;
  bool GetOrgUserInfoXml(const std::string& ssid, const std::string& userId, const std::string& since,
                         std::map<std::string, std::string>& xmls, IdSet& memberIds, bool full) const;
  bool GetUserRoleIds(const std::string& ssid, const std::string& userId, std::string& out) const;
  bool GetUserDeptRootIds(const std::string& ssid, const std::string& userId, std::string& out) const;
  void GetAllUserIdNames(const std::string& ssid, std::string& out) const;

  // ---- permissions and client versions ------------------------------------------------------
  bool GetEmpPower(const std::string& ssid, const std::string& type, const std::string& id,
                   const EmpAllPowerPtr& out) const;
  // The merge of the permissions of the roles that apply to the user.
  bool GetUserPower(const std::string& ssid, const std::string& userId, const EmpAllPowerPtr& out) const;
  UserPackMgrPtr GetUserPackMgr(const std::string& ssid) const;
  bool GetUserPackVersion(const std::string& ssid, const std::string& appType, std::string& version) const;
  bool GetUserSkinVersion(const std::string& ssid, const std::string& appType, std::string& version) const;
  bool UpdateUserPackVersion(const std::string& ssid, const std::string& appType, const std::string& packType,
                             const std::string& version) const;

  // ---- single rows of the tenant database, the cache untouched ------------------------------
  bool GetOrgInfoDB(const std::string& ssid, const std::string& orgId, const OrgItemPtr& org) const;
  bool GetRoleInfoDB(const std::string& ssid, const std::string& roleId, const RoleItemPtr& role) const;
  // Whatever the user's status.
  bool GetUserInfoDB(const std::string& ssid, const std::string& userId, const UserItemPtr& user) const;
  // Any status but 3.
  bool GetListedUserInfoDB(const std::string& ssid, const std::string& userId, const UserItemPtr& user) const;
  // Status 0 or 1. The login is given as the client sent it.
  UserItemPtr GetUserInfoDBByLogin(const std::string& ssid, const std::string& login) const;
  bool GetOrgMemberInfoDB(const std::string& ssid, const std::string& orgId, const std::string& userId,
                          const OrgMemberItemPtr& member) const;

  // ---- user fields read and written on demand ---------------------------------------------
  struct UserFieldColumn {
    std::string key;
    std::string column;
    int32_t type = 0;
  };
  // The keys of a ","-separated list that name a column, in list order.
  static std::vector<UserFieldColumn> ParseUserFieldList(const std::string& keyList);
  bool GetUserBaseInfo(const std::string& ssid, const std::string& userId, const std::string& keyList,
                       const UserBaseInfoPtr& out);
  bool LoadUserBaseInfoDB(const std::string& ssid, const std::string& userId, const std::string& keyList,
                          const UserBaseInfoPtr& out);
  bool SelectUserInfoColumns(const std::string& ssid, const std::string& userId, const std::string& keyList,
                             TextMap& out);
  // A user changing his own fields: ID, LOGIN, STATUS, SECLEVEL and DEPTID
  // are never written.
  bool SetUserInfoDB(const std::string& ssid, const std::string& userId, const std::string& fieldXml,
                     const UserBaseInfoPtr& out);
  // Sets one column of the user's row; the column must be a plain name.
  bool UpdateUserInfoDB(const std::string& ssid, const std::string& userId, const std::string& column,
                        const std::string& value);
  void SetUserBaseInfo(const std::string& ssid, const UserBaseInfoPtr& info);

  // ---- organisation sync -----------------------------------------------------------------------
  bool GetOrgSyncXml(const std::string& ssid, const std::string& orgList, const std::string& userId,
                     std::string& xml, const std::string& since, std::string& syncId) const;
  // The four sections of the sync; ids in ascending order, each once.
  bool GenAddOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                    std::string& out) const;
  bool GenOrgMemberChangeXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                             std::string& out) const;
  bool GenUpdateOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                       std::string& out) const;
  bool GenDelOrgXml(const UserListItemPtr& tenant, const IdList& ids, const std::string& since,
                    std::string& out) const;
  int64_t GetLastOperDate(const std::string& ssid) const;
  void SetLastOperDate(const std::string& ssid, int64_t date) const;
  bool AddOperLogOrgUpdate(const std::string& ssid, const std::string& orgId, const std::string& time) const;
  bool AddOperLogOrgRemove(const std::string& ssid, const std::string& orgId, const std::string& time) const;
  bool AddOperLogMemberAdd(const std::string& ssid, const std::string& orgId, const std::string& userId,
                           const std::string& time) const;
  bool AddOperLogMemberUpdate(const std::string& ssid, const std::string& orgId, const std::string& userId,
                              const std::string& time) const;
  bool AddOperLogMemberRemove(const std::string& ssid, const std::string& orgId, const std::string& userId,
                              const std::string& time) const;
  bool AddOperLogUserRemove(const std::string& ssid, const std::string& userId, const std::string& time) const;


  // ---- cache maintenance: departments, users, roles ---------------------------------------
  // Each re-reads the changed row and brings the live container up to it,
  // both sides of every link; false (most with a line logged) for an empty
  // id, a tenant not loaded or a row not read.
  bool AddCacheOrg(const std::string& ssid, const std::string& orgId);
  bool UpdateCacheOrg(const std::string& ssid, const std::string& orgId);
  // The department and its whole sub-tree; true for one not cached.
  bool RemoveCacheOrgInfo(const std::string& ssid, const std::string& orgId);
  bool AddCacheUser(const std::string& ssid, const std::string& userId);
  bool UpdateCacheUserInfo(const std::string& ssid, const std::string& userId);
  bool RemoveCacheUserInfo(const std::string& ssid, const std::string& userId);
  bool RemoveUserFromBrands(const UserListItemPtr& tenant, const std::string& userId, const IdSet& brandIds);
  bool AddCacheRole(const std::string& ssid, const std::string& roleId);
  bool UpdateCacheRoleInfo(const std::string& ssid, const std::string& roleId);
  // False for a role not cached; its function permissions stay.
  bool RemoveCacheRoleInfo(const std::string& ssid, const std::string& roleId);
  // A private copy, or empty.
  RoleItemPtr GetRoleItem(const std::string& ssid, const std::string& roleId) const;

  // ---- cache maintenance: side lists ----------------------------------------------------
  // Changing what users carry restamps each cached user: his element
  // rebuilt, his modify date now in the cache and in hs_user, his
  // departments refreshed.
  bool UpdateCacheBrandInfo(const std::string& ssid, const std::string& brandId);
  bool RemoveCacheBrandInfo(const std::string& ssid, const std::string& brandId);
  // userIds: separated by ";".
  bool AddBrandUser(const std::string& ssid, const std::string& brandId, const std::string& userIds);
  bool RemoveBrandUser(const std::string& ssid, const std::string& brandId, const std::string& userIds);
  bool GetBrandInfoDB(const std::string& ssid, const std::string& brandId, const BrandItemPtr& brand) const;
  bool UpdateCacheAddinInfo(const std::string& ssid, const std::string& addinId);
  bool RemoveCacheAddinInfo(const std::string& ssid, const std::string& addinId);
  // Whatever its status; out gets a new record.
  bool GetAddinInfoDB(const std::string& ssid, const std::string& addinId, AddinItemPtr& out) const;
  bool UpdateCacheAddinRoleAce(const std::string& ssid, const std::string& addinId);
  bool UpdateCacheAppInfo(const std::string& ssid, const std::string& appId);
  bool RemoveCacheAppInfo(const std::string& ssid, const std::string& appId);
  // Security levels are ids kept in the case received.
  bool AddSecLevel(const std::string& ssid, const std::string& level);
  // Enables the level and gives it back to its users.
  bool DisDelSecLevel(const std::string& ssid, const std::string& level);
  // 4 deletes the level, anything else disables it; either takes it from
  // its users.
  bool DisDelSecLevel(const std::string& ssid, const std::string& level, int32_t operType);
  bool AddUserSecLevel(const std::string& ssid, const std::string& level, const std::string& userIds);
  bool RemoveUserSecLevel(const std::string& ssid, const std::string& level, const std::string& userIds);
  // 0 or 1 re-read, 2 remove, anything else false.
  bool UpdateCachePosition(const std::string& ssid, const std::string& positionId, int32_t operType);

  // ---- cache maintenance: memberships and access -------------------------------------------
  // Parent types: 2 department, 3 role; member types: 1 user, 2 department;
  // both as decimal text.
  bool AddCacheRelation(const std::string& ssid, const std::string& parentId, const std::string& parentType,
                        const std::string& memberId, const std::string& memberType);
  bool AddOrgRelation(const UserListItemPtr& tenant, const std::string& orgId, const std::string& memberId,
                      const std::string& memberType);
  bool AddRoleRelation(const UserListItemPtr& tenant, const std::string& roleId, const std::string& memberId,
                       const std::string& memberType);
  bool RemoveCacheRelation(const std::string& ssid, const std::string& parentId, const std::string& parentType,
                           const std::string& memberId, const std::string& memberType);
  bool RemoveOrgMemberItem(const UserListItemPtr& tenant, const std::string& orgId, const std::string& memberId,
                           const std::string& memberType);
  bool RemoveRoleMemberItem(const UserListItemPtr& tenant, const std::string& roleId, const std::string& memberId,
                            const std::string& memberType);
  // Clears and reloads every member of one department or role.
  bool UpdateCacheEmpRelation(const std::string& ssid, const std::string& parentId, const std::string& parentType);
  bool UpdateCacheOrgUserOrder(const std::string& ssid, const std::string& orgId, const std::string& userId);
  bool UpdateCacheRoleBaseAce(const std::string& ssid, const std::string& roleId);
  bool UpdateCacheRoleDeptAce(const std::string& ssid, const std::string& roleId);
  // The departments the role may see; false only when the query fails.
  bool GetRoleAceDB(const std::string& ssid, const std::string& roleId, IdSet& out) const;
  // The memberships of one department or role, read into the live
  // container.
  bool LoadOrgMemberUserData(const std::string& ssid, const std::string& orgId);
  bool LoadRoleMemberInfoData(const std::string& ssid, const std::string& roleId);

  // ---- personal contacts ----------------------------------------------------------------------
  bool AddFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupName,
                        const std::string& groupId, const std::string& createTime);
  bool AddFriendDB(const std::string& ssid, const std::string& rowId, const std::string& ownerId,
                   const std::string& ownerName, const std::string& friendId, const std::string& friendName,
                   const std::string& groupId, const std::string& createTime);
  // Only a group the owner owns: a group id alone could name anyone's.
  bool RenameFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupId,
                           const std::string& newName);
  bool MoveFriendDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId,
                    const std::string& oldGroupId, const std::string& newGroupId);
  bool DeleteFriendDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId);
  // Both sides of a contact in one transaction: neither row goes without
  // the other.
  bool DeleteFriendBothDB(const std::string& ssid, const std::string& ownerId, const std::string& friendId);
  // The group row (the owner's only), his tie rows, then his contacts of
  // the group filed under none; stops at the first failure.
  bool DeleteFriendGroupDB(const std::string& ssid, const std::string& ownerId, const std::string& groupId);
  bool DeleteCusGroup(const std::string& ssid, const std::string& ownerId, const std::string& groupId);
  bool RenameCusGroup(const std::string& ssid, const std::string& ownerId, const std::string& groupId,
                      const std::string& newName);
  bool GetCusUserInfoXml(const std::string& ssid, const std::string& ownerId, const std::string& since,
                         std::map<std::string, std::string>& xmls, IdSet& contactIds, bool full) const;
  bool GetCusUserListXml(const std::string& ssid, const std::string& clientSyncId, const std::string& ownerId,
                         std::string& xml, std::string& syncId, bool flag) const;

  // ---- custom faces and user settings -----------------------------------------------------
  bool AddCusFaceDB(const std::string& ssid, const std::string& faceId, const std::string& ownerId,
                    const std::string& ownerName, const std::string& fileGuid, const std::string& tip,
                    const std::string& shortKey, int32_t filePack, const std::string& createTime);
  bool AddCacheCusFace(const std::string& ssid, const std::string& faceId, const std::string& ownerId,
                       const std::string& fileGuid, const std::string& tip, const std::string& shortKey,
                       const std::string& createTime, int32_t filePack);
  // Only the owner's face: a face id alone could name anyone's.
  bool DeleteCusFaceDB(const std::string& ssid, const std::string& ownerId, const std::string& faceId);
  bool RemoveCacheCusFace(const std::string& ssid, const std::string& ownerId, const std::string& faceId,
                          int32_t& filePack);
  bool HasUserConfigDB(const std::string& ssid, const std::string& ownerId, const std::string& type,
                       const std::string& name);
  // Updates the setting's row or inserts one under newId; cfgId gets the id
  // of the row in force, which the cache is to keep.
  bool SaveUserConfigDB(const std::string& ssid, const std::string& newId, const std::string& ownerId,
                        const std::string& type, const std::string& name, const std::string& value,
                        std::string& cfgId);
  void AddCacheUserConfig(const std::string& ssid, const std::string& cfgId, const std::string& ownerId,
                          const std::string& type, const std::string& name, const std::string& value);
  bool DeleteUserConfigDB(const std::string& ssid, const std::string& ownerId, const std::string& type,
                          const std::string& name);
  void RemoveCacheUserConfig(const std::string& ssid, const std::string& ownerId, const std::string& type,
                             const std::string& name);

  // ---- login support records ----------------------------------------------------------------
  // A code already stored keeps its first time.
  void AddScanCode(const std::string& code, int32_t created);
  // 0 for a code not stored.
  int32_t GetScanCodeTime(const std::string& code) const;
  void RemoveScanCode(const std::string& code);
  // Reads and erases the code in one hold of the lock, so of two
  // confirmations of one code only the first sees its time (0 otherwise).
  int32_t TakeScanCode(const std::string& code);
  // The confirmation: takes the code and accepts it when it is at most
  // scanCodeMaxAge old on the directory clock.
  bool ConfirmScanCode(const std::string& code);
  // Drops every code older than scanCodeMaxAge; the maintenance timer runs
  // it every DirectoryPeriods::maintain.
  void CheckScanCodeTimeout();
  // Drops, in every tenant, the SMS codes past their validity and the SMS
  // login codes older than loginCodeValidity seconds, on the directory
  // clock; the maintenance timer runs it with the scan-code sweep.
  void CheckSMSCodeTimeout(int32_t loginCodeValidity);
  // Six digits, uniform over 000000-999999, from the kernel's CSPRNG
  // (throws std::runtime_error when it gives no bytes).
  static std::string GenSMSCode();
  // Updates this tenant's row of the number, or inserts one.
  bool SaveSMSCodeDB(const std::string& ssid, const std::string& rowId, const std::string& mobile,
                     const std::string& code, uint32_t validitySeconds, const std::string& createTime);
  // "im_log_" and the UTC year and month of a time in microseconds (decimal
  // text, leading digits).
  static std::string GetLoginLogTableName(const std::string& micros);
  // Only for a tenant whose server_config has bit 0x2; the month's table
  // is created when missing. action: 1 login, 2 logout.
  bool AddLoginLogDB(const std::string& ssid, const std::string& userId, const std::string& userName,
                     int32_t platform, uint32_t action, const std::string& mac, const std::string& ip);
  bool UpdateUserStatusDB(const std::string& ssid, const std::string& userId, uint32_t status, int64_t modifyDate);
  bool UpdateUserDeviceDB(const std::string& ssid, const std::string& userId, const std::string& device);
  bool UpdateUserPwdDB(const std::string& ssid, const std::string& userId, uint32_t pwdType,
                       const std::string& pwd);
  bool UpdateUserModfiyDateDB(const std::string& ssid, const std::string& userId, int64_t modifyDate);
  // The cached user only; hs_user is left alone.
  bool UpdateCacheUserDevice(const std::string& ssid, const std::string& userId, const std::string& device);

  // ---- directory searches ---------------------------------------------------------------------
  // In the tenant database; the outputs are only added to. The text keeps
  // the pattern meaning of % and _.
  bool SearchUserDB(const std::string& ssid, const std::string& text, HsItemMap& out) const;
  bool SearchUserInOrgsDB(const std::string& ssid, const std::string& text, const IdSet& orgIds,
                          HsItemMap& out) const;
  bool SearchFriendDB(const std::string& ssid, const std::string& userId, const std::string& text,
                      HsItemMap& out) const;
  bool SearchOrgDB(const std::string& ssid, const std::string& text, HsItemList& out) const;
  bool SearchOrgInOrgsDB(const std::string& ssid, const std::string& text, const IdSet& orgIds,
                         HsItemList& out) const;
  bool SearchGroupDB(const std::string& ssid, const std::string& text, HsItemList& out) const;
  // The statements of the two user searches for a database type: the
  // first kSearchUserLimit rows by ascending user id, limited as that
  // database's dialect does it.
  static std::string SearchUserStatement(const std::string& dbtype, const std::string& text);
  static std::string SearchUserInOrgsStatement(const std::string& dbtype, const std::string& text,
                                               const IdSet& orgIds);
  static constexpr int kSearchUserLimit = 100;

 private:
  UserMgr();
  static std::string key(const std::string& ssid);
  bool selectRows(const UserListItemPtr& tenant, const std::string& sql, DBIO::Rows& rows) const;
  bool addMemberLog(const std::string& ssid, const std::string& orgId, const std::string& userId,
                    const std::string& time, int32_t operType) const;
  bool removeOrg(const UserListItemPtr& tenant, const std::string& orgId, IdSet& removing);
  bool reReadUser(const std::string& ssid, const std::string& userId, bool update);
  bool addRole(const std::string& ssid, const std::string& roleId);
  bool changeBrandUsers(const std::string& ssid, const std::string& brandId, const std::string& userIds, bool add);
  bool changeSecLevel(const std::string& ssid, const std::string& level, int32_t operType);
  bool changeRoleMember(const UserListItemPtr& tenant, const std::string& roleId, const std::string& memberId,
                        const std::string& memberType, bool add);
  template <typename Change>
  void restampUsers(MaintenanceLock& held, const UserListItemPtr& tenant, const std::vector<std::string>& userIds,
                    Change&& change);
  // USER_MODIFY_DATE of several users in one statement.
  bool updateModifyDates(const std::string& ssid, const std::vector<std::string>& userIds, int64_t modifyDate);
  // The one row of a department (DEPT_STATUS 1), role or user, for the
  // fill that follows under the change lock; false (logged) when there is
  // none or the read fails.
  bool readOrgRow(const std::string& ssid, const std::string& orgId, DBIO::Row& row) const;
  bool readRoleRow(const std::string& ssid, const std::string& roleId, DBIO::Row& row) const;
  bool readUserRow(const std::string& ssid, const std::string& userId, DBIO::Row& row) const;
  void applyRoleMemberRows(UserListItem& tenant, const DBIO::Rows& rows);
  bool searchUsers(const std::string& ssid, const std::string& sql, HsItemMap& out) const;
  bool searchHits(const std::string& ssid, const std::string& sql, int32_t type, HsItemList& out) const;
  bool readConfigId(const std::string& ssid, const std::string& ownerId, const std::string& type,
                    const std::string& name, bool& found, std::string& cfgId);

  // A tenant's two locks and the lists of the changes requests make while
  // a build of it runs or an administration reads its rows (under the
  // change lock), each to be made again once that one has stored.
  struct TenantGuard {
    QueuedMutex maintenance;
    std::recursive_mutex changes;
    std::vector<ChangeList*> keeping;
  };
  TenantGuardPtr guardOf(const std::string& ssid) const;

  mutable std::mutex mutex_;
  std::map<std::string, UserListItemPtr> tenants_;
  // Never erased, so a lock handed out always names a live mutex.
  mutable std::map<std::string, TenantGuardPtr> guards_;
  // QR login codes: code to creation time in seconds; under mutex_.
  std::map<std::string, int32_t> scanCodes_;
  std::atomic<WexCommon::DBManager*> db_{nullptr};
  std::atomic<WexCommon::SysDataMgr*> sys_{nullptr};
  std::atomic<std::size_t> maintenanceWaitLimit_{10000};
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
