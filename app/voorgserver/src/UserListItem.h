// Everything the organisation server keeps in memory about one tenant: its
// departments, users, roles and personal contact views, the side records
// (add-ins, apps, positions, brands, security levels, custom faces, user
// settings), a bounded cache of user fields read on demand, issued SMS
// codes and login tokens, the user push settings, and the tenant's
// permission, change-log and client-version managers.
//
// A plain map keeper: each operation takes one lock for one map operation
// or one scan. Records are shared and never written while a map holds them:
// a change takes a private copy (the Get operations with copy true) or
// builds a new record and stores it with Add, which replaces the entry.
// Lock order: the main lock before the apps lock; the base-info lock and the
// lock of the codes and tokens alone.
// The container is built apart by UserMgr and published whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "CusViewItem.h"
#include "EmpOperLogMgr.h"
#include "EmpPowerMgr.h"
#include "OrgItem.h"
#include "RoleItem.h"
#include "TenantSideItems.h"
#include "UserBaseInfo.h"
#include "UserItem.h"
#include "UserPackMgr.h"

namespace TorvikServer {
namespace WexCommon {
class DBManager;
class SysDataMgr;
}  // namespace WexCommon
namespace VOOrgServer {

using UserItemMap = std::unordered_map<std::string, UserItemPtr>;
using OrgItemMap = std::map<std::string, OrgItemPtr>;

class UserListItem;

// Every department of a tenant as the container held them at one moment,
// found by upper-cased id without the container's lock: the lookups of one
// department list, which must all come from one state of the tenant.
class OrgSnapshot : public OrgLookup {
 public:
  const OrgItem* FindOrg(const std::string& upperId) const override;
  // Every department, in ascending order of DEPT_ID as the records hold it.
  std::vector<const OrgItem*> ByStoredId() const;

 private:
  friend class UserListItem;
  std::vector<OrgItemPtr> orgs_;  // in the container's order: upper-cased ids
};

// Lookups in the container itself, one lock each; what they found stays
// alive for the answer being written.
class LiveOrgLookup : public OrgLookup {
 public:
  explicit LiveOrgLookup(const UserListItem& tenant) : tenant_(tenant) {}
  const OrgItem* FindOrg(const std::string& upperId) const override;

 private:
  const UserListItem& tenant_;
  mutable std::vector<OrgItemPtr> held_;
};

// The sync id of a directory reply: the MD5 digest of the XML (32 lower-case
// hex digits), "_", its length in bytes, "_", the time in microseconds.
std::string MakeDirectorySyncId(const std::string& xml);

class UserListItem {
 public:
  struct SMSLoginCode {
    std::string mobile;
    std::string code;
    int32_t issued = 0;  // seconds since 1970
  };

  static constexpr uint64_t kBaseInfoLimit = 5000;

  // Null managers mean DBManager::instance() and SysDataMgr::instance().
  explicit UserListItem(WexCommon::DBManager* db = nullptr, WexCommon::SysDataMgr* sys = nullptr);
  virtual ~UserListItem();
  UserListItem(const UserListItem&) = delete;
  UserListItem& operator=(const UserListItem&) = delete;

  // A container is published when the directory manager stores it; until
  // then only its builder can reach it.
  void MarkPublished() { published_ = true; }
  bool IsPublished() const { return published_; }

  // Written once, before the container is published.
  void SetSSID(const std::string& ssid) { ssid_ = ssid; }
  const std::string& GetSSID() const { return ssid_; }
  void SetEveryoneRoleId(const std::string& roleId);
  const std::string& GetEveryoneRoleId() const { return everyoneRoleId_; }

  // ---- departments, users, roles, views -----------------------------------------
  void AddOrgItem(const OrgItemPtr& org);
  OrgItemPtr GetOrgItem(const std::string& id, bool copy) const;
  void RemoveOrgItem(const std::string& id);
  // Stores the user and indexes its login (an empty login is not indexed).
  void AddUserItem(const UserItemPtr& user);
  // Room for that many users, before a load adds them.
  void ReserveUsers(std::size_t count);
  UserItemPtr GetUserItem(const std::string& id, bool copy) const;
  bool HasUserItem(const std::string& id) const;
  // The login index keeps the user's login.
  void RemoveUserItem(const std::string& id);
  std::string GetUserIdByLogin(const std::string& login) const;
  void RemoveUserLogin(const std::string& login);
  // A private copy, or empty.
  UserItemPtr GetUserItemByLogin(const std::string& login) const;
  // Private copies of the ";"-separated ids found, under the upper-cased id.
  bool GetMulUserItems(const std::string& ids, UserItemMap& out) const;
  // "id;name" of every user, joined by "|".
  void GetAllUserIdNames(std::string& out) const;
  std::size_t GetUserCount() const;
  std::size_t GetOrgCount() const;
  void AddCusViewItem(const CusViewItemPtr& view);
  CusViewItemPtr GetCusViewItem(const std::string& userId) const;
  // The user's view, an empty one created and stored when he has none, in
  // one step under the main lock: two first requests share one view.
  CusViewItemPtr GetOrAddCusViewItem(const std::string& userId);
  void RemoveCusViewItem(const std::string& userId);
  void AddRoleItem(const RoleItemPtr& role);
  RoleItemPtr GetRoleItem(const std::string& id, bool copy) const;
  void RemoveRoleItem(const std::string& id);

  // ---- personal contacts (the views change under their own locks) -------------------
  bool AddCusGroup(const std::string& userId, const std::string& name, const std::string& groupId,
                   const std::string& createTime);
  // Creates the user's empty view when he has none.
  bool HasCusGroupName(const std::string& userId, const std::string& name);
  bool DeleteCusGroup(const std::string& userId, const std::string& groupId);
  // False when the view has no such group or another of that name.
  bool RenameCusGroup(const std::string& userId, const std::string& groupId, const std::string& name);
  // The contacts whose user still exists: each in contactIds, and his
  // element in xmls when full or changed after since.
  bool GetCusUserInfoXml(const std::string& userId, const std::string& since,
                         std::map<std::string, std::string>& xmls, IdSet& contactIds, bool full) const;
  // The view's list ("<l></l>" without one) and its sync id: MD5 digest,
  // "_", length in bytes.
  bool GetCusUserListXml(const std::string& userId, std::string& xml, std::string& syncId) const;

  // ---- side records -----------------------------------------------------------------
  void AddAddinItem(const AddinItemPtr& addin);
  // The shared record, or empty.
  AddinItemPtr GetAddinItem(const std::string& id) const;
  void RemoveAddinItem(const std::string& id);
  void AddPositionItem(const PositionItemPtr& position);
  PositionItemPtr GetPositionItem(const std::string& id) const;
  void RemovePositionItem(const std::string& id);
  void AddBrandItem(const BrandItemPtr& brand);
  BrandItemPtr GetBrandItem(const std::string& id, bool copy) const;
  void RemoveBrandItem(const std::string& id);
  // Security levels are keyed exactly as stored: add, get and remove take
  // the level unchanged.
  void AddSecItem(const SecItemPtr& level);
  SecItemPtr GetSecItem(const std::string& level, bool copy) const;
  void RemoveSecItem(const std::string& level);
  void AddCusFaceItem(const CusFaceItemPtr& face);
  // Writes the face's FILEPACK to pack when it was found (and erased).
  void RemoveCusFaceItem(const std::string& userId, const std::string& faceId, int32_t& pack);
  // The face is one of the user's own.
  bool HasCusFaceItem(const std::string& userId, const std::string& faceId) const;
  // Stores even an empty record.
  void AddUserConfigItem(const std::string& userId, const std::string& type, const std::string& name,
                         const UserConfigItemPtr& item);
  // Always a new record; empty fields when the setting is not cached.
  UserConfigItemPtr GetUserConfigItem(const std::string& userId, const std::string& type,
                                      const std::string& name) const;
  void RemoveUserConfigItem(const std::string& userId, const std::string& type, const std::string& name);
  void AddAppItem(const AppItem& app);
  void RemoveAppItem(const std::string& id);
  // A copy; an empty one when the app is unknown.
  AppItem GetAppItem(const std::string& id) const;

  // ---- user fields read on demand ------------------------------------------------------
  // First in, first out: an insertion with more than kBaseInfoLimit keys
  // listed evicts the oldest key first.
  void AddUserBaseInfo(const UserBaseInfoPtr& info);
  UserBaseInfoPtr GetUserBaseInfo(const std::string& userId) const;
  void RemoveUserBaseInfo(const std::string& userId);

  // ---- codes, tokens, push settings --------------------------------------------------
  // The issued SMS codes, SMS login codes and login tokens live nowhere but
  // here. A container built to replace this one takes them over before it
  // is published: it then shares them, so what is issued or taken before,
  // during or after the swap (also through a pointer to this container
  // fetched before it) is in the one store both containers use.
  void TakeOverLiveRecords(const UserListItem& predecessor);
  // Keeps the token stored first.
  void AddLgToken(const std::string& userKey, const std::string& token);
  // Each store of codes (the SMS codes, the SMS login codes) keeps at most
  // this many numbers, and at most SMSCodeStoreBytes() of them counted as
  // their texts and a fixed share per entry: a new number past either drops
  // the oldest codes, with a warning once per sweep.
  static constexpr std::size_t kSMSCodeLimit = 10000;
  static constexpr std::size_t kSMSCodeStoreBytes = 2u << 20;
  // What an entry counts besides its texts: the maps' nodes and the
  // record's own size.
  static constexpr std::size_t kSMSCodeEntryBytes = 96;
  // Of every tenant, from now on (the SmsCodeStoreBytes setting at start).
  static void SetSMSCodeStoreBytes(std::size_t bytes);
  static std::size_t SMSCodeStoreBytes();
  // Under the lower-cased mobile number, replacing an earlier code.
  void AddSMSCode(const std::string& id, const std::string& mobile, const std::string& code,
                  int32_t validitySeconds, const std::string& created);
  // Taken out: each code can be taken once. The caller tests its expiry.
  SMSCodeItemPtr GetSMSCodeItem(const std::string& mobile);
  // Puts a code taken out back under its number, unless a newer one was
  // stored meanwhile.
  void ReturnSMSCode(const SMSCodeItemPtr& item);
  // Replaces the user's stored login token.
  void SetLgToken(const std::string& userKey, const std::string& token);
  // The user's stored login token, or "".
  std::string GetLgToken(const std::string& userKey) const;
  // Under the number as given, replacing an earlier code.
  void AddSMSLoginCode(const std::string& mobile, const std::string& code, int32_t issued);
  // False when the number has no login code.
  bool GetSMSLoginCode(const std::string& mobile, SMSLoginCode& out) const;
  // Drops the SMS codes past their own validity and the login codes older
  // than loginCodeValidity seconds; the number dropped. The maintenance
  // sweep runs it, so a code nobody comes back for does not stay.
  std::size_t DropExpiredSMSCodes(int64_t nowMicros, int32_t loginCodeValidity);
  std::size_t SMSCodeCount() const;
  std::size_t SMSLoginCodeCount() const;
  // The bytes each store counts now.
  std::size_t SMSCodeBytes() const;
  std::size_t SMSLoginCodeBytes() const;
  void SetPushTypeStatus(int64_t value);
  int64_t GetPushTypeStatus() const;
  void AddPushUrl(const std::string& url);
  void ClearPushUrls();
  std::set<std::string> GetPushUrls() const;

  // ---- managers -------------------------------------------------------------------------
  EmpPowerMgrPtr GetEmpPowerMgr() const { return powers_; }
  EmpOperLogMgrPtr GetEmpOperLogMgr() const { return operLogs_; }
  UserPackMgrPtr GetUserPackMgr() const;
  void RemoveAddinPowers(const std::string& addinId);
  void RemoveRolePowers(const std::string& roleId);

  // ---- building -------------------------------------------------------------------------
  // Fills every department's sub-department ids from the parent ids.
  void BuildOrgTree();
  // Builds the cached XML parts of every department.
  bool GenOrgItemXmlData();
  // The build of a whole tenant writes each department's member XML once,
  // at its end: until then the open tags alone are built, and refreshing
  // members leaves the member XML to that end.
  void DeferMemberXml() { memberXmlDeferred_ = true; }
  bool MemberXmlDeferred() const { return memberXmlDeferred_; }
  void GenDeferredMemberXml();

  // ---- visibility and department lists ----------------------------------------------
  OrgSnapshot TakeOrgSnapshot() const;
  void GetAllOrgIds(IdSet& out) const;
  // The user's own roles, the roles of his departments (status 1 only) and
  // the everyone role; empty for a user the tenant does not have.
  void GetUserRoleSet(const std::string& userId, IdSet& out) const;
  void GetUserRoleIds(const std::string& userId, std::string& inOut) const;
  // Clears the set, then the departments the user's roles make visible.
  void GetUserVisibleOrgIds(const std::string& userId, IdSet& out) const;
  // The tenant's server_config flags; bit 0x10 makes visibility follow roles.
  int64_t GetServerConfig() const;
  static constexpr int64_t kRoleVisibility = 0x10;
  // The departments the user may see: all, or by role with bit 0x10.
  void GetUserOrgIds(const std::string& userId, IdSet& out) const;
  // The same as a sorted list of the ids as the records hold them.
  void GetUserOrgIdList(const std::string& userId, IdList& out) const;
  bool GenAllOrgXml(const std::string& userId, std::string& xml, std::string& syncId) const;
  // With bit 0x10 false for a department the user may not see, whose
  // visible sub-departments only are listed.
  bool GetOrgFullXml(const std::string& userId, const std::string& orgId, std::string& xml) const;
  bool GetOrgUserInfoXml(const std::string& userId, const std::string& since,
                         std::map<std::string, std::string>& xmls, IdSet& memberIds, bool full) const;
  void GetUserDeptRootIds(const std::string& userId, std::string& out) const;
  void GetUserAddinIds(const std::string& userId, IdSet& out) const;
  void AddEmpAddinIds(const std::string& roleId, IdSet& inOut) const;
  void GetPublicAddinIds(IdSet& inOut) const;

  // ---- tenant lists ---------------------------------------------------------------------
  // The add-ins granted to any of the ";"-separated role ids.
  bool GenAddinListXml(const std::string& roleIds, std::string& out) const;
  bool GenUserAddinListXml(const std::string& userId, int32_t platform, std::string& out) const;
  bool GenAppListXml(std::string& out) const;
  bool GenBrandListXml(std::string& out) const;
  // False (out empty) when the user has no face list.
  bool GenCusFaceListXml(const std::string& userId, std::string& out) const;

 private:
  void appendAddinXml(const AddinItem& addin, std::string& out) const;
  std::string configKey(const std::string& userId, const std::string& type, const std::string& name) const;

  std::atomic<bool> published_{false};
  bool memberXmlDeferred_ = false;
  std::string ssid_;
  OrgItemMap orgs_;
  UserItemMap users_;
  std::map<std::string, CusViewItemPtr> views_;
  std::map<std::string, RoleItemPtr> roles_;
  std::map<std::string, UserBaseInfoPtr> baseInfos_;
  std::list<std::string> baseInfoOrder_;
  std::map<std::string, AddinItemPtr> addins_;
  std::map<std::string, PositionItemPtr> positions_;
  std::map<std::string, BrandItemPtr> brands_;
  std::map<std::string, SecItemPtr> secLevels_;
  std::map<std::string, std::map<std::string, CusFaceItemPtr>> faces_;
  std::map<std::string, UserConfigItemPtr> configs_;
  const EmpPowerMgrPtr powers_;
  const EmpOperLogMgrPtr operLogs_;
  const UserPackMgrPtr packs_;
  // Readers share the main lock; the maps change under it exclusively.
  mutable std::shared_mutex mutex_;
  mutable std::mutex appsMutex_;
  mutable std::mutex baseInfoMutex_;
  std::string everyoneRoleId_;
  // Looked up by login at every login and written for every user a load
  // reads; nothing walks it in order, so a hash map.
  std::unordered_map<std::string, std::string> logins_;
  std::map<std::string, AppItem> apps_;
  int64_t pushTypeStatus_ = 0;
  std::set<std::string> pushUrls_;
  // Codes under their numbers, in the order stored, so the oldest goes
  // first when the store is full.
  template <typename Record>
  struct CodeStore {
    struct Entry {
      Record record;
      uint64_t order = 0;
      std::size_t bytes = 0;
    };
    std::unordered_map<std::string, Entry> byKey;
    std::map<uint64_t, std::string> byOrder;
    uint64_t next = 0;
    std::size_t bytes = 0;
    // A full store warns once until the next sweep.
    bool warned = false;
    // Replaces the key's code (keep: unless it has one); true when the
    // oldest code was dropped to make room.
    bool put(const std::string& key, Record record, bool keep = false);
    bool take(const std::string& key, Record& out);
    void dropOldest();
    // Removes the entry from both indexes and its bytes from the count.
    void erase(typename std::unordered_map<std::string, Entry>::iterator entry);
    const Record* find(const std::string& key) const;
    template <typename Expired>
    std::size_t dropIf(Expired expired);
  };
  // Under their own lock: containers of one tenant share them.
  struct LiveRecords {
    std::mutex mutex;
    CodeStore<SMSCodeItemPtr> smsCodes;
    std::map<std::string, std::string> lgTokens;
    CodeStore<SMSLoginCode> smsLoginCodes;
  };
  void warnFull(bool dropped, bool& warned, const char* store) const;
  // Replaced only before the container is published.
  std::shared_ptr<LiveRecords> live_;
  WexCommon::SysDataMgr* sys_;
};

using UserListItemPtr = std::shared_ptr<UserListItem>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
