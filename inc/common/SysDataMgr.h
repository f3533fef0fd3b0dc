// The process-wide cache of the system database every backend holds: the
// database settings read from system.ini, the tenants (sys_saas with their
// login servers), the servers (sys_server with their relations), the system
// settings (sys_config), the system application (oauth_client) and, in the
// API server, the administrators (sys_admin). It also loads a tenant's own
// settings (im_config) on request and builds the replies of commands 117 and
// 118 and notice 814. What differs between servers is given as options.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/SysAdminItem.h"
#include "common/SysSaasItem.h"
#include "common/SysServerItem.h"

namespace TorvikServer {
namespace WexCommon {

class DBManager;

// The database settings of system.ini (and the pool size a server's own
// settings file may replace). The passwords are secrets: never logged and
// never sent.
struct DbSettings {
  std::string dbtype, dbserver;
  uint64_t dbport = 3306;
  std::string dbname, dbuser, dbpassword, dbdsn;
  uint64_t dbconnpool = 0;
  // The password of the Oracle tenant schema users (DBTenantPassword); empty
  // keeps the rule that each tenant's password is its database name.
  std::string dbtenantpassword;
  // The handler threads one tenant's requests may hold at once, in percent
  // of the asynchronous pool (TenantThreadShare, at least one thread), and
  // how many more of its requests may wait for them (TenantWaitLimit);
  // beyond that a request is answered 501 at once. The wait is sized for a
  // tenant's ordinary bursts while its store is slow (a thousand senders
  // with ten sends in flight each must not meet it), not for a hang.
  uint64_t tenantthreadshare = 50;
  uint64_t tenantwaitlimit = 10000;
  // The bytes of a tenant's waiting requests (TenantWaitBytes), so a burst
  // of large ones cannot hold more memory than that.
  uint64_t tenantwaitbytes = 64ull << 20;
  // The requests that name no tenant (before a login, administration
  // commands) share one lane of their own, with the same share of the
  // threads and their own wait (KeylessWaitLimit, KeylessWaitBytes): anyone
  // who reaches a login server may send them. A server may keep some of
  // them in lanes apart, each with that share and that wait (the
  // organisation server's code requests); its logins wait with the tenant
  // they name.
  uint64_t keylesswaitlimit = 2000;
  uint64_t keylesswaitbytes = 8ull << 20;
};

// The steps of InitData, run in the order given.
enum class SysDataLoad {
  SysConfig,        // sys_config
  TokenAppInfo,     // oauth_client; a failure is only logged
  SaasItems,        // sys_saas
  ServerItems,      // sys_server, and the listening ports
  SaasServers,      // sys_saas_server
  ServerRelations,  // sys_server_relation
  Admins,           // sys_admin
};

struct SysDataOptions {
  // Rows of this SERVER_TYPE choose the server's listening port.
  std::string ownServerType = "4";
  // With several rows of the type and none named like this server, the
  // first name's port is taken; set, the configured port stays (with a
  // WARN) rather than another server's.
  bool ownPortByNameOnly = false;
  // Rows of this type set ServerConfig's file-server port; empty for none.
  std::string fileServerType = "8";
  std::vector<SysDataLoad> loadSteps = {SysDataLoad::SysConfig,   SysDataLoad::TokenAppInfo,
                                        SysDataLoad::SaasItems,   SysDataLoad::ServerItems,
                                        SysDataLoad::SaasServers, SysDataLoad::ServerRelations};
  // GetSysSaasItemDB reads active tenants only (SAAS_STATUS = 1): a 1004
  // of a disabled tenant then drops it.
  bool activeOnlySingleRead = true;

  // The options of each backend.
  static SysDataOptions organisation();
  static SysDataOptions message();  // type "5"
  static SysDataOptions group();    // type "6"
  static SysDataOptions file();     // type "8"
  static SysDataOptions push();     // type "7"
  static SysDataOptions api();      // type "10"
};

class SysDataMgr {
 public:
  using TextMap = std::map<std::string, std::string>;

  // The process-wide instance, with the organisation server's options until
  // a server sets its own (SetOptions) during start-up.
  static SysDataMgr& instance();
  // Instances of their own, for tests; db null means DBManager::instance().
  explicit SysDataMgr(const SysDataOptions& options = SysDataOptions(), DBManager* db = nullptr);
  virtual ~SysDataMgr();
  SysDataMgr(const SysDataMgr&) = delete;
  SysDataMgr& operator=(const SysDataMgr&) = delete;

  void SetOptions(const SysDataOptions& options);
  SysDataOptions GetOptions() const;
  void SetDBManager(DBManager* db);

  // ---- database settings ------------------------------------------------------
  void SetDbSettings(const DbSettings& settings);
  DbSettings GetDbSettings() const;
  // The pool size alone (a server's ConnPoolSize replaces DBPoolSize).
  void SetDbConnPool(uint64_t size);

  // ---- start and reload ---------------------------------------------------------
  bool InitData();
  bool LoadSysConfig();
  bool LoadSysTokenAppInfo();
  bool LoadSysSaasItems();
  bool LoadSysServerItems();
  bool LoadSaasServers();
  bool LoadServerRelations();
  bool LoadSysAdminItems();
  // One tenant's im_config; false for an unknown tenant or a failed query.
  bool LoadSysSaasConfig(const std::string& ssid);
  // Every cached tenant's settings, in key order; always true.
  bool LoadSaasConfigs();

  // ---- single rows, not cached ----------------------------------------------------
  // The tenant's row, active ones only where the options say so.
  SysSaasItemPtr GetSysSaasItemDB(const std::string& ssid);
  SysSaasItemPtr GetSysSaasItemDB(const std::string& ssid, bool activeOnly);
  SysServerItemPtr GetSysServerItemDB(const std::string& serverId);

  // ---- lookups --------------------------------------------------------------------
  SysSaasItemPtr GetSysSaasItem(const std::string& ssid) const;
  // The tenant of that name ignoring case; of several, the smallest id.
  SysSaasItemPtr GetSysSaasItemByName(const std::string& name) const;
  std::string GetSysSaasIDByName(const std::string& name) const;
  SysServerItemPtr GetSysServerItem(const std::string& serverId) const;
  SysAdminItemPtr GetSysAdminItem(const std::string& login) const;
  // Every cached administrator, by login.
  std::vector<SysAdminItemPtr> GetSysAdminItems() const;
  // Why the last server load kept the configured port although rows of the
  // server's type exist (ownPortByNameOnly); empty otherwise. For a server
  // whose log opens after its database is read.
  std::string GetPortNote() const;
  // Replaces the map's content: tenant id to database name.
  void GetSaasDBNames(TextMap& out) const;
  std::size_t GetSaasCount() const;
  std::string GetWebServer() const;
  std::string GetWebServerInner() const;
  std::string GetSmsUrl() const;
  std::string GetServerMap() const;
  std::string GetSysAppId() const;
  std::string GetSysAppSecret() const;
  // The system message key; the installation's default key when none is set.
  std::string GetMsgEncryptKey() const;

  // ---- replies ----------------------------------------------------------------------
  // Command 117: -1 every server, 0 types "3" to "8", n servers of type n.
  void GetServerListXml(int32_t selector, std::string& out) const;
  // Command 118. Holds no database password.
  void GetSystemConfig(TextMap& out) const;
  // Notice 814, for one tenant or (empty id) all of them.
  void GetSaasFlagsConfig(const std::string& ssid, TextMap& out) const;

  // ---- cache updates ------------------------------------------------------------------
  // Stores the tenant's record in place of an earlier one. A record read
  // afresh (keepSettings) takes over the settings of the one it replaces
  // until its own are loaded.
  void AddCacheSaasItem(const SysSaasItemPtr& item, bool keepSettings = false);
  void RemoveCacheSaasItem(const std::string& ssid);
  void AddCacheServerItem(const SysServerItemPtr& item);
  bool RemoveCacheServerItem(const std::string& serverId);
  bool UpdateCacheServerItem(const std::string& serverId);
  bool UpdateCacheSaasConfig(const std::string& ssid);
  bool UpdateCacheSysConfig();
  bool UpdateCacheSysTokenAppInfo();
  void SetSysConfigValue(const std::string& name, const std::string& value, const std::string& type);
  // The stored (enciphered) msg_encrypt_key; a value that does not decipher
  // keeps the key in force.
  void SetMsgEncryptKey(const std::string& stored);

 private:
  DBManager& db() const;
  bool runStep(SysDataLoad step);
  // Under the write lock.
  void indexName(const SysSaasItemPtr& item);
  void unindexName(const SysSaasItemPtr& item);
  void setMsgEncryptKeyLocked(const std::string& stored);
  std::string msgEncryptKeyLocked() const;
  // A copy of one of the settings, taken under the lock.
  std::string readLocked(const std::string& value) const;
  // The message key enciphered under the default key, as 118 and 814 carry it.
  std::string encipheredMsgKeyLocked() const;
  std::string flagsText(bool closingSemicolon) const;

  mutable std::mutex settingsMutex_;
  SysDataOptions options_;
  std::string portNote_;  // under settingsMutex_
  DbSettings dbSettings_;
  DBManager* db_ = nullptr;

  // One lock for both maps, the name index and every sys_config and
  // oauth_client value; readers share it.
  mutable std::shared_mutex mutex_;
  std::map<std::string, SysSaasItemPtr> saas_;
  // Lower-cased name to the ids of the tenants of that name.
  std::map<std::string, std::set<std::string>> saasByName_;
  std::map<std::string, SysServerItemPtr> servers_;
  std::map<std::string, SysAdminItemPtr> admins_;
  std::string webserver_;
  std::string webserver_inner_;
  std::string msg_encrypt_key_;
  std::string sms_url_;
  std::string server_map_;
  std::string app_id_;
  std::string app_secret_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
