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
// lock is taken (never the other way round). Each tenant has a maintenance
// mutex of its own, outside its container: a build holds it from its first
// step to the swap, and the operations that change a live container take
// it, so a change that arrives during a rebuild is applied to the new
// container.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "EmpAllPower.h"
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
  // The tenant's maintenance mutex, held by the returned lock.
  std::unique_lock<std::mutex> LockMaintenance(const std::string& ssid);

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

 private:
  UserMgr();
  static std::string key(const std::string& ssid);
  bool selectRows(const UserListItemPtr& tenant, const std::string& sql, DBIO::Rows& rows) const;
  bool addMemberLog(const std::string& ssid, const std::string& orgId, const std::string& userId,
                    const std::string& time, int32_t operType) const;

  mutable std::mutex mutex_;
  std::map<std::string, UserListItemPtr> tenants_;
  // Never erased, so a lock handed out always names a live mutex.
  std::map<std::string, std::shared_ptr<std::mutex>> maintenance_;
  std::atomic<WexCommon::DBManager*> db_{nullptr};
  std::atomic<WexCommon::SysDataMgr*> sys_{nullptr};
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
