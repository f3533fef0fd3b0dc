/*
 * Keeps the system database's tenants, servers, administrators and system settings in memory and
 * answers lookups and configuration replies from there. InitData runs the load steps chosen for
 * the backend, in their order; the steps for login servers and server relations add to records
 * already cached, so they must follow the steps that load those records. Tables are read and new
 * maps built without a lock, then swapped in under mutex_. The options, the database manager, the
 * database settings and the port note have their own lock, settingsMutex_. Methods ending in
 * Locked, and flagsText and the name index helpers, expect the caller to hold mutex_.
 */
#include "common/SysDataMgr.h"

#include <utility>

#include "common/DBManager.h"
#include "common/ServerConfig.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using ReadLock = std::shared_lock<std::shared_mutex>;
using WriteLock = std::unique_lock<std::shared_mutex>;

namespace {

// saasFromRow reads these by position: a column added or moved here must be changed there and in
// the size checks of 11 as well.
const char* const kSaasColumns =
    "SELECT SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_DESC, SAAS_CREATE_DATE, ORG_CONTACT, ORG_PHONE, "
    "ORG_ADDRESS, ORG_FAX, ORG_POSTCODE, SAAS_SHOWNAME FROM sys_saas";
// Read by position in serverFromRow, whose callers check for 7 columns.
const char* const kServerColumns =
    "SELECT SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, SERVER_LOCALPORT, "
    "SERVER_TYPE FROM sys_server";
// The loaders take the child's type, its id and the master flag from positions 1, 0 and 4, and the
// parent from position 2.
const char* const kRelationColumns =
    "SELECT SERVER_ID, SERVER_TYPE, P_SERVER_ID, P_SERVER_TYPE, SERVER_IS_MAST FROM sys_server_relation";
const char* const kConfigColumns = "SELECT CFG_NAME, CFG_DATA, CFG_TYPE FROM ";

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// Tenant and server ids are looked up in upper case, so callers may pass them in either case;
// tenant names use lower in the same way.
std::string upper(const std::string& text) {
  std::string out = text;
  ToUpperInPlace(out);
  return out;
}

std::string lower(const std::string& text) {
  std::string out = text;
  ToLowerInPlace(out);
  return out;
}

// Needs a row of at least 11 columns; the callers check this. The record has no settings from
// im_config yet.
SysSaasItemPtr saasFromRow(const DBIO::Row& r) {
  auto item = std::make_shared<SysSaasItem>();
  item->SetSaasID(r[0]);
  item->SetSaasName(r[1]);
  item->SetSaasDBName(r[2]);
  item->SetSaasDesc(r[3]);
  item->SetSaasCreateDate(r[4]);
  item->SetOrgContact(r[5]);
  item->SetOrgPhone(r[6]);
  item->SetOrgAddress(r[7]);
  item->SetOrgFax(r[8]);
  item->SetOrgPostcode(r[9]);
  item->SetShowName(r[10]);
  return item;
}

SysServerItemPtr serverFromRow(const DBIO::Row& r) {
  auto item = std::make_shared<SysServerItem>();
  item->SetServerID(r[0]);
  item->SetServerName(r[1]);
  item->SetServerIP(r[2]);
  item->SetServerPort(r[3]);
  item->SetServerLocalIP(r[4]);
  item->SetServerLocalPort(r[5]);
  item->SetServerType(r[6]);
  return item;
}

const char* stepName(SysDataLoad step) {
  switch (step) {
    case SysDataLoad::SysConfig: return "LoadSysConfig";
    case SysDataLoad::TokenAppInfo: return "LoadSysTokenAppInfo";
    case SysDataLoad::SaasItems: return "LoadSysSaasItems";
    case SysDataLoad::ServerItems: return "LoadSysServerItems";
    case SysDataLoad::SaasServers: return "LoadSaasServers";
    case SysDataLoad::ServerRelations: return "LoadServerRelations";
    case SysDataLoad::Admins: return "LoadSysAdminItems";
  }
  return "";
}

// The port a chosen row names, into the configured port: a local port that
// is no port at all (0, or beyond 16 bits) would make the server listen
// somewhere nobody expects, so the configured one stays.
void applyLocalPort(const std::string& serverName, const std::string& localPort, uint16_t& port,
                    const char* what) {
  // The range is checked before narrowing: 70000 cast to 16 bits would quietly become 4464.
  const int64_t value = ParseLeadingInt(localPort);
  if (value <= 0 || value > 65535) {
    utils().writeLog(WexUtils::ERROR,
                     "SysDataMgr::LoadSysServerItems: SERVER_LOCALPORT %1% of server %2% is not a "
                     "port; %3% %4% kept",
                     localPort, serverName, what, port);
    return;
  }
  port = static_cast<uint16_t>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// Options of each backend

SysDataOptions SysDataOptions::organisation() { return SysDataOptions(); }

namespace {

// The common base of the backends other than organisation. With fileServerType empty,
// LoadSysServerItems leaves the configured file-server port alone.
SysDataOptions tablesOnly(const char* type) {
  SysDataOptions o;
  o.ownServerType = type;
  o.fileServerType.clear();
  o.loadSteps = {SysDataLoad::SaasItems, SysDataLoad::ServerItems};
  o.activeOnlySingleRead = false;
  return o;
}

}  // namespace

SysDataOptions SysDataOptions::message() {
  SysDataOptions o = tablesOnly("5");
  // A tenant disabled since start must not come back on its 1004.
  o.activeOnlySingleRead = true;
  return o;
}
SysDataOptions SysDataOptions::group() { return tablesOnly("6"); }

SysDataOptions SysDataOptions::file() {
  SysDataOptions o = tablesOnly("8");
  // As the message server: a disabled tenant is not served again on its 1004.
  o.activeOnlySingleRead = true;
  return o;
}

SysDataOptions SysDataOptions::push() {
  SysDataOptions o = tablesOnly("7");
  // Replaces the two steps of tablesOnly. SaasServers comes after SaasItems and ServerRelations
  // after ServerItems, because each looks up the records it adds to.
  o.loadSteps = {SysDataLoad::SysConfig, SysDataLoad::SaasItems, SysDataLoad::ServerItems,
                 SysDataLoad::SaasServers, SysDataLoad::ServerRelations};
  o.activeOnlySingleRead = true;
  return o;
}

SysDataOptions SysDataOptions::api() {
  SysDataOptions o = tablesOnly("10");
  o.loadSteps.push_back(SysDataLoad::Admins);
  // With several servers of type "10" and none bearing this server's name, the configured port
  // stays instead of another server's port being taken.
  o.ownPortByNameOnly = true;
  return o;
}

// ---------------------------------------------------------------------------

SysDataMgr& SysDataMgr::instance() {
  static SysDataMgr mgr;
  return mgr;
}

SysDataMgr::SysDataMgr(const SysDataOptions& options, DBManager* db) : options_(options), db_(db) {
  // A starting value, until SetDbSettings or SetDbConnPool gives another.
  dbSettings_.dbconnpool = utils().threadNumber();
}

SysDataMgr::~SysDataMgr() = default;

void SysDataMgr::SetOptions(const SysDataOptions& options) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  options_ = options;
}

// Returns a copy, so a load works on one consistent set even if SetOptions is called meanwhile.
SysDataOptions SysDataMgr::GetOptions() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return options_;
}

void SysDataMgr::SetDBManager(DBManager* db) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  db_ = db;
}

// The lock covers reading the pointer, not the use of the manager: one given to SetDBManager must
// outlive the calls that use it. Without one the shared instance serves.
DBManager& SysDataMgr::db() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return db_ ? *db_ : DBManager::instance();
}

// Replaces the whole set, including the pool size; a size given earlier by SetDbConnPool is lost
// unless the new settings carry it.
void SysDataMgr::SetDbSettings(const DbSettings& settings) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  dbSettings_ = settings;
}

DbSettings SysDataMgr::GetDbSettings() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return dbSettings_;
}

void SysDataMgr::SetDbConnPool(uint64_t size) {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  dbSettings_.dbconnpool = size;
}

// ---------------------------------------------------------------------------
// Loading

bool SysDataMgr::InitData() {
  // The loop keeps the temporary options alive, as loadSteps is a member of them. A step that
  // fails ends the start, except TokenAppInfo, which is only logged; what earlier steps loaded
  // stays cached.
  for (SysDataLoad step : GetOptions().loadSteps) {
    if (runStep(step)) continue;
    if (step == SysDataLoad::TokenAppInfo) {
      utils().writeLog(WexUtils::ERROR, "SysDataMgr::LoadSysTokenAppInfo() Error");
      continue;
    }
    utils().writeLog(WexUtils::ERROR, "SysDataMgr::InitData: %1% Error", std::string(stepName(step)));
    return false;
  }
  return true;
}

bool SysDataMgr::runStep(SysDataLoad step) {
  switch (step) {
    case SysDataLoad::SysConfig: return LoadSysConfig();
    case SysDataLoad::TokenAppInfo: return LoadSysTokenAppInfo();
    case SysDataLoad::SaasItems: return LoadSysSaasItems();
    case SysDataLoad::ServerItems: return LoadSysServerItems();
    case SysDataLoad::SaasServers: return LoadSaasServers();
    case SysDataLoad::ServerRelations: return LoadServerRelations();
    case SysDataLoad::Admins: return LoadSysAdminItems();
  }
  return false;
}

// Lays the rows over the values in force: a setting without a row keeps its value, unlike a
// tenant's settings in LoadSysSaasConfig. SetSysConfigValue takes the write lock for each row, so
// mutex_ must not be held here.
bool SysDataMgr::LoadSysConfig() {
  DBIO::Rows rows;
  if (!db().SelectSysData(std::string(kConfigColumns) + "sys_config WHERE CFG_STATUS=1", rows))
    return false;
  for (const auto& r : rows)
    if (r.size() >= 3) SetSysConfigValue(r[0], r[1], r[2]);
  return true;
}

bool SysDataMgr::LoadSysTokenAppInfo() {
  DBIO::Rows rows;
  if (!db().SelectSysData(
          "SELECT app_id, app_secret FROM oauth_client WHERE app_is_system=1 AND app_status = 1", rows))
    return false;
  // No system client is not an error; the id and secret in force stay. With several rows the first
  // one returned counts.
  if (rows.empty()) return true;
  if (rows.front().size() < 2) return false;
  WriteLock lock(mutex_);
  app_id_ = rows.front()[0];
  app_secret_ = rows.front()[1];
  return true;
}

bool SysDataMgr::LoadSysSaasItems() {
  DBIO::Rows rows;
  if (!db().SelectSysData(std::string(kSaasColumns) + " WHERE SAAS_STATUS = 1", rows)) return false;
  // Built aside, so that lookups go on with the old records during the query and a failed query
  // changes nothing.
  std::map<std::string, SysSaasItemPtr> fresh;
  for (const auto& r : rows) {
    if (r.size() < 11) continue;
    SysSaasItemPtr item = saasFromRow(r);
    fresh[item->GetSaasID()] = item;
  }
  WriteLock lock(mutex_);
  // A new record starts with its predecessor's settings: until the tenant's
  // own are loaded again it must not run with no password check, no cipher
  // and no server flags.
  for (auto& entry : fresh) {
    const auto old = saas_.find(entry.first);
    if (old != saas_.end()) entry.second->SetSaasConfig(old->second->GetSaasConfig());
  }
  // The old records now sit in fresh, which is destroyed after the lock is released. A caller
  // still holding a pointer to one keeps it alive.
  saas_.swap(fresh);
  // The index holds names of the old records, which may since have been renamed or dropped, so it
  // is built anew under the same lock.
  saasByName_.clear();
  for (const auto& entry : saas_) indexName(entry.second);
  return true;
}

bool SysDataMgr::LoadSysServerItems() {
  DBIO::Rows rows;
  if (!db().SelectSysData(std::string(kServerColumns) + " WHERE SERVER_STATUS = 1", rows)) return false;
  // Taken before mutex_ and used for the whole load.
  const SysDataOptions options = GetOptions();
  {
    std::lock_guard<std::mutex> noteLock(settingsMutex_);
    // The note speaks of the latest load, so one from an earlier load goes once the table has been
    // read.
    portNote_.clear();
  }
  std::map<std::string, SysServerItemPtr> fresh;
  // Name to local port of the rows of this server's type and of the file
  // servers; the first row of a name wins.
  std::map<std::string, std::string> own, files;
  for (const auto& r : rows) {
    if (r.size() < 7) continue;
    SysServerItemPtr item = serverFromRow(r);
    fresh[item->GetServerID()] = item;
    // emplace keeps the first row of a name, whereas fresh keeps the last row of an id.
    if (r[6] == options.ownServerType) own.emplace(r[1], r[5]);
    if (!options.fileServerType.empty() && r[6] == options.fileServerType) files.emplace(r[1], r[5]);
  }
  WriteLock lock(mutex_);
  servers_.swap(fresh);
  ServerConfig& config = ServerConfig::instance();
  // A row with this server's name gives the port. Without one, say own holds A and B and the
  // server is named C: ownPortByNameOnly keeps the configured port and notes it, otherwise A's is
  // taken, as the map is sorted by name. If A is the only row its port is taken in both cases.
  if (!own.empty()) {
    auto chosen = own.find(config.ServerName);
    if (chosen == own.end() && options.ownPortByNameOnly && own.size() > 1) {
      const std::string note = "SysDataMgr::LoadSysServerItems: " + std::to_string(own.size()) +
                               " servers of type " + options.ownServerType + ", none named " +
                               config.ServerName + "; ServerPort " +
                               std::to_string(config.ServerPort) + " kept";
      // Passed as an argument, so a percent sign in a server name is not read as a placeholder.
      utils().writeLog(WexUtils::WARN, "%1%", note);
      // Taken while mutex_ is held, so the order is mutex_ first, then settingsMutex_. Code that
      // took them the other way round could deadlock with this.
      std::lock_guard<std::mutex> noteLock(settingsMutex_);
      portNote_ = note;
    } else {
      if (chosen == own.end()) chosen = own.begin();
      applyLocalPort(chosen->first, chosen->second, config.ServerPort, "ServerPort");
    }
  }
  // Of several file servers the one whose name sorts first gives the port.
  if (!files.empty()) {
    applyLocalPort(files.begin()->first, files.begin()->second, config.FileServerPort, "file-server port");
  }
  return true;
}

// Adds to the tenant records now in the cache and skips rows of tenants not found there.
// LoadSysSaasItems puts new records in place, so this has to run after it.
bool SysDataMgr::LoadSaasServers() {
  DBIO::Rows rows;
  if (!db().SelectSysData("SELECT SAAS_ID, LOGIN_SERVER_ID, SERVER_IS_MAST FROM sys_saas_server", rows))
    return false;
  for (const auto& r : rows) {
    if (r.size() < 3) continue;
    if (SysSaasItemPtr item = GetSysSaasItem(r[0])) item->AddLoginServer(r[1], r[2]);
  }
  return true;
}

// Hangs each child on its parent's record; a relation whose parent is not cached is passed over.
// Runs after LoadSysServerItems for the same reason as LoadSaasServers.
bool SysDataMgr::LoadServerRelations() {
  DBIO::Rows rows;
  if (!db().SelectSysData(kRelationColumns, rows)) return false;
  for (const auto& r : rows) {
    if (r.size() < 5) continue;
    if (SysServerItemPtr parent = GetSysServerItem(r[2])) parent->AddRelation(r[1], r[0], r[4]);
  }
  return true;
}

// Keyed by the login exactly as stored, which is how GetSysAdminItem looks it up: case matters
// here, unlike for ids. Of two rows with one login the later stays.
bool SysDataMgr::LoadSysAdminItems() {
  DBIO::Rows rows;
  if (!db().SelectSysData("SELECT USER_ID, USER_LOGIN, USER_NAME, USER_PWD FROM sys_admin", rows))
    return false;
  std::map<std::string, SysAdminItemPtr> fresh;
  for (const auto& r : rows) {
    if (r.size() < 4) continue;
    auto item = std::make_shared<SysAdminItem>();
    item->userId = r[0];
    item->userLogin = r[1];
    item->userName = r[2];
    item->userPwd = r[3];
    fresh[item->userLogin] = item;
  }
  WriteLock lock(mutex_);
  admins_.swap(fresh);
  return true;
}

// Reads im_config from the tenant's own database. False for a tenant that is not cached or a query
// that fails; the settings in force then stay.
bool SysDataMgr::LoadSysSaasConfig(const std::string& ssid) {
  SysSaasConfigItem config;
  SysSaasItemPtr item = GetSysSaasItem(ssid);
  if (!item) return false;
  DBIO::Rows rows;
  if (!db().SelectData(ssid, std::string(kConfigColumns) + "im_config WHERE CFG_STATUS=1", rows))
    return false;
  // No row at all leaves the settings in force; otherwise the rows are the
  // whole settings and what has no row returns to its default.
  if (rows.empty()) return true;
  // Filled aside and set in one call below, so the record does not pass through a half-loaded
  // state.
  for (const auto& r : rows)
    if (r.size() >= 3) config.SetConfigValue(r[0], r[1], r[2]);
  item->SetSaasConfig(config);
  return true;
}

// One tenant's failure does not stop the others and is not reported: the result is true in either
// case.
bool SysDataMgr::LoadSaasConfigs() {
  std::vector<std::string> ids;
  {
    ReadLock lock(mutex_);
    // The ids are copied first because LoadSysSaasConfig takes mutex_ itself, and one thread must
    // not lock a shared_mutex twice; nor is the lock held during the queries.
    for (const auto& entry : saas_) ids.push_back(entry.first);
  }
  for (const auto& id : ids) LoadSysSaasConfig(id);
  return true;
}

// ---------------------------------------------------------------------------
// Single rows

SysSaasItemPtr SysDataMgr::GetSysSaasItemDB(const std::string& ssid) {
  return GetSysSaasItemDB(ssid, GetOptions().activeOnlySingleRead);
}

// Reads the row without touching the cache; AddCacheSaasItem puts it there. Null stands alike for
// a failed query, no row and a row too short.
SysSaasItemPtr SysDataMgr::GetSysSaasItemDB(const std::string& ssid, bool activeOnly) {
  std::string sql = std::string(kSaasColumns) + " WHERE SAAS_ID = " + SqlQuoted(ssid);
  if (activeOnly) sql += " AND SAAS_STATUS = 1";
  DBIO::Rows rows;
  if (!db().SelectSysData(sql, rows) || rows.empty() || rows.front().size() < 11) return SysSaasItemPtr();
  return saasFromRow(rows.front());
}

// Takes the row whatever its SERVER_STATUS, whereas LoadSysServerItems asks for status 1. The
// relations in which this server is the parent are added before the record is handed out.
SysServerItemPtr SysDataMgr::GetSysServerItemDB(const std::string& serverId) {
  DBIO::Rows rows;
  if (!db().SelectSysData(std::string(kServerColumns) + " WHERE SERVER_ID = " + SqlQuoted(serverId), rows))
    return SysServerItemPtr();
  if (rows.empty()) {
    utils().writeLog(WexUtils::TRACE, "GetSysServerItemDB: sysServerItemPtr NULL");
    return SysServerItemPtr();
  }
  if (rows.front().size() < 7) return SysServerItemPtr();
  SysServerItemPtr item = serverFromRow(rows.front());
  DBIO::Rows relations;
  // If the relations cannot be read, the server is still returned, without them.
  if (db().SelectSysData(std::string(kRelationColumns) + " WHERE P_SERVER_ID = " + SqlQuoted(serverId),
                         relations)) {
    for (const auto& r : relations)
      if (r.size() >= 5) item->AddRelation(r[1], r[0], r[4]);
  }
  return item;
}

// ---------------------------------------------------------------------------
// Lookups

SysSaasItemPtr SysDataMgr::GetSysSaasItem(const std::string& ssid) const {
  const std::string key = upper(ssid);
  ReadLock lock(mutex_);
  const auto it = saas_.find(key);
  return it == saas_.end() ? SysSaasItemPtr() : it->second;
}

SysSaasItemPtr SysDataMgr::GetSysSaasItemByName(const std::string& name) const {
  const std::string key = lower(name);
  ReadLock lock(mutex_);
  // Tenants may share a name, so the index gives a set of ids; the first of them is taken.
  const auto named = saasByName_.find(key);
  if (named == saasByName_.end() || named->second.empty()) return SysSaasItemPtr();
  const auto it = saas_.find(*named->second.begin());
  return it == saas_.end() ? SysSaasItemPtr() : it->second;
}

std::string SysDataMgr::GetSysSaasIDByName(const std::string& name) const {
  SysSaasItemPtr item = GetSysSaasItemByName(name);
  return item ? item->GetSaasID() : std::string();
}

SysServerItemPtr SysDataMgr::GetSysServerItem(const std::string& serverId) const {
  const std::string key = upper(serverId);
  ReadLock lock(mutex_);
  const auto it = servers_.find(key);
  return it == servers_.end() ? SysServerItemPtr() : it->second;
}

// No change of case here, as the map is keyed by the login as stored.
SysAdminItemPtr SysDataMgr::GetSysAdminItem(const std::string& login) const {
  ReadLock lock(mutex_);
  const auto it = admins_.find(login);
  return it == admins_.end() ? SysAdminItemPtr() : it->second;
}

std::string SysDataMgr::GetPortNote() const {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return portNote_;
}

std::vector<SysAdminItemPtr> SysDataMgr::GetSysAdminItems() const {
  ReadLock lock(mutex_);
  std::vector<SysAdminItemPtr> out;
  out.reserve(admins_.size());
  for (const auto& entry : admins_) out.push_back(entry.second);
  return out;
}

void SysDataMgr::GetSaasDBNames(TextMap& out) const {
  // What the caller had in the map is dropped, unlike in GetSystemConfig, which adds to it.
  out.clear();
  ReadLock lock(mutex_);
  for (const auto& entry : saas_) out[entry.second->GetSaasID()] = entry.second->GetSaasDBName();
}

std::size_t SysDataMgr::GetSaasCount() const {
  ReadLock lock(mutex_);
  return saas_.size();
}

// The argument is a reference to the member, so the copy is made under the lock. Taking it by
// value would copy before the lock is held. Must not be called with mutex_ already held.
std::string SysDataMgr::readLocked(const std::string& value) const {
  ReadLock lock(mutex_);
  return value;
}

std::string SysDataMgr::GetWebServer() const { return readLocked(webserver_); }
std::string SysDataMgr::GetWebServerInner() const { return readLocked(webserver_inner_); }
std::string SysDataMgr::GetSmsUrl() const { return readLocked(sms_url_); }
std::string SysDataMgr::GetServerMap() const { return readLocked(server_map_); }
std::string SysDataMgr::GetSysAppId() const { return readLocked(app_id_); }
std::string SysDataMgr::GetSysAppSecret() const { return readLocked(app_secret_); }

std::string SysDataMgr::GetMsgEncryptKey() const {
  ReadLock lock(mutex_);
  return msgEncryptKeyLocked();
}

// An empty key means none is configured, and the installation's default is used.
std::string SysDataMgr::msgEncryptKeyLocked() const {
  return msg_encrypt_key_.empty() ? utils().defaultMsgEncryptKey() : msg_encrypt_key_;
}

// ---------------------------------------------------------------------------
// Replies

void SysDataMgr::GetServerListXml(int32_t selector, std::string& out) const {
  // Selector -1 lists all servers, 0 those whose type is in this table, and another number those
  // whose type has that number. A server of type "10" is thus left out for 0 but listed for 10 and
  // -1.
  static const char* const kListed[] = {"3", "4", "5", "6", "7", "8"};
  out = "<l>";
  ReadLock lock(mutex_);
  for (const auto& entry : servers_) {
    const std::string type = entry.second->GetServerType();
    bool listed = false;
    if (selector == -1) {
      listed = true;
    } else if (selector == 0) {
      for (const char* t : kListed) listed = listed || type == t;
    } else {
      listed = ParseLeadingInt(type) == selector;
    }
    if (listed) out += entry.second->GetServerXml();
  }
  out += "</l>";
}

namespace {

// One tenant's entry of "saasflags", read with the tenant's locked getters.
std::string flagsEntry(const SysSaasItem& t) {
  // Gives for example "ssid=T1;sflag=3;cflag=0;msgencrypt=1", with no semicolon at the end.
  return "ssid=" + t.GetSaasID() + ";sflag=" + std::to_string(t.GetServerConfig()) +
         ";cflag=" + std::to_string(t.GetClientConfig()) + ";msgencrypt=" + std::to_string(t.GetMsgEncrypt());
}

}  // namespace

// Joins the entries with "|" and, if asked, closes each with ";":
// "ssid=A;...;msgencrypt=1;|ssid=B;...;msgencrypt=0;". The two callers differ in this, so the form
// must be kept for each. No tenants give an empty text.
std::string SysDataMgr::flagsText(bool closingSemicolon) const {
  std::string text;
  for (const auto& entry : saas_) {
    if (!text.empty()) text += "|";
    text += flagsEntry(*entry.second);
    if (closingSemicolon) text += ";";
  }
  return text;
}

// encrypt works on the copy in place. The result is the form that SetMsgEncryptKey takes:
// enciphered under the default key.
std::string SysDataMgr::encipheredMsgKeyLocked() const {
  std::string key = msgEncryptKeyLocked();
  utils().encrypt(key, utils().defaultMsgEncryptKey().c_str());
  return key;
}

void SysDataMgr::GetSystemConfig(TextMap& out) const {
  // The database password stays here: the login servers need none of the
  // database settings, and a password must not travel.
  const DbSettings s = GetDbSettings();
  out["dbtype"] = s.dbtype;
  out["dbserver"] = s.dbserver;
  out["dbname"] = s.dbname;
  out["dbuser"] = s.dbuser;
  out["dbdsn"] = s.dbdsn;
  out["dbconnpool"] = std::to_string(s.dbconnpool);
  // One lock for both values, so the key and the flags come from the same state. GetDbSettings has
  // released its own lock by now.
  ReadLock lock(mutex_);
  out["msgencryptkey"] = encipheredMsgKeyLocked();
  out["saasflags"] = flagsText(false);
}

// An empty ssid asks for every tenant. For an unknown one the key alone is set and "saasflags" in
// the map is left as it was.
void SysDataMgr::GetSaasFlagsConfig(const std::string& ssid, TextMap& out) const {
  ReadLock lock(mutex_);
  out["msgencryptkey"] = encipheredMsgKeyLocked();
  if (ssid.empty()) {
    out["saasflags"] = flagsText(true);
    return;
  }
  const auto it = saas_.find(upper(ssid));
  if (it != saas_.end()) out["saasflags"] = flagsEntry(*it->second);
}

// ---------------------------------------------------------------------------
// Cache updates

void SysDataMgr::indexName(const SysSaasItemPtr& item) {
  // Keeps the id rather than the record, so replacing a record under the same id and name leaves
  // the index right.
  saasByName_[lower(item->GetSaasName())].insert(item->GetSaasID());
}

void SysDataMgr::unindexName(const SysSaasItemPtr& item) {
  // Finds the entry by the record's present name, so it has to be given the old record, before the
  // new one takes its place.
  const auto named = saasByName_.find(lower(item->GetSaasName()));
  if (named == saasByName_.end()) return;
  named->second.erase(item->GetSaasID());
  if (named->second.empty()) saasByName_.erase(named);
}

void SysDataMgr::AddCacheSaasItem(const SysSaasItemPtr& item, bool keepSettings) {
  if (!item) return;
  const std::string key = upper(item->GetSaasID());
  WriteLock lock(mutex_);
  // For a tenant not yet cached this makes an empty slot, filled below under the same lock.
  SysSaasItemPtr& slot = saas_[key];
  if (slot) {
    // First the old name goes: the tenant may have been renamed, and its former name would
    // otherwise still lead to it.
    unindexName(slot);
    // The record read afresh has no settings yet: until the tenant's own
    // are read again it keeps those in force, so the tenant never runs on
    // defaults (no role visibility, no password check, no cipher).
    if (keepSettings && slot != item) item->SetSaasConfig(slot->GetSaasConfig());
  }
  slot = item;
  indexName(item);
}

// A tenant that is not cached is no error. The index entry goes first, while the record is still
// at hand.
void SysDataMgr::RemoveCacheSaasItem(const std::string& ssid) {
  WriteLock lock(mutex_);
  const auto it = saas_.find(upper(ssid));
  if (it == saas_.end()) return;
  unindexName(it->second);
  saas_.erase(it);
}

void SysDataMgr::AddCacheServerItem(const SysServerItemPtr& item) {
  if (!item) return;
  const std::string key = upper(item->GetServerID());
  WriteLock lock(mutex_);
  servers_[key] = item;
}

// False only for an empty id; a server that was not cached counts as removed.
bool SysDataMgr::RemoveCacheServerItem(const std::string& serverId) {
  if (serverId.empty()) {
    utils().writeLog(WexUtils::ERROR, "RemoveCacheServerItem: strServerID empty");
    return false;
  }
  WriteLock lock(mutex_);
  servers_.erase(upper(serverId));
  return true;
}

// Reads the row before any lock is taken, then replaces the whole record. If the row cannot be
// read, the cached record stays.
bool SysDataMgr::UpdateCacheServerItem(const std::string& serverId) {
  SysServerItemPtr item = GetSysServerItemDB(serverId);
  if (!item) return false;
  AddCacheServerItem(item);
  return true;
}

// False leaves the tenant's settings as they were; a tenant without any settings row counts as a
// success.
bool SysDataMgr::UpdateCacheSaasConfig(const std::string& ssid) {
  if (ssid.empty()) {
    utils().writeLog(WexUtils::ERROR, "HandleUpdateSaasConfig, ssid=%1%", ssid);
    return false;
  }
  if (!LoadSysSaasConfig(ssid)) {
    utils().writeLog(WexUtils::ERROR, "UpdateCacheSaasConfig, ssid=%1%", ssid);
    return false;
  }
  return true;
}

bool SysDataMgr::UpdateCacheSysConfig() {
  if (LoadSysConfig()) return true;
  utils().writeLog(WexUtils::ERROR, "UpdateCacheSysConfig");
  return false;
}

// Also true when the table has no system client, as LoadSysTokenAppInfo then keeps the values it
// has.
bool SysDataMgr::UpdateCacheSysTokenAppInfo() {
  if (LoadSysTokenAppInfo()) return true;
  utils().writeLog(WexUtils::ERROR, "UpdateCacheSysTokenAppInfo");
  return false;
}

void SysDataMgr::SetSysConfigValue(const std::string& name, const std::string& value,
                                   const std::string& type) {
  // Rows of another type are passed over silently, as are names not listed below.
  if (CompareNoCase(type, "system") != 0) return;
  auto is = [&name](const char* key) { return CompareNoCase(name, key) == 0; };
  WriteLock lock(mutex_);
  // The key goes through setMsgEncryptKeyLocked because the lock is already held; SetMsgEncryptKey
  // would try to take it again.
  if (is("webserver")) webserver_ = value;
  else if (is("webserver_inner")) webserver_inner_ = value;
  else if (is("msg_encrypt_key")) setMsgEncryptKeyLocked(value);
  else if (is("sms_url")) sms_url_ = value;
  else if (is("server_map")) server_map_ = value;
}

// Expects the enciphered form kept in the table, not the plain key.
void SysDataMgr::SetMsgEncryptKey(const std::string& stored) {
  WriteLock lock(mutex_);
  setMsgEncryptKeyLocked(stored);
}

void SysDataMgr::setMsgEncryptKeyLocked(const std::string& stored) {
  // An empty value is a real choice: it drops the configured key, and msgEncryptKeyLocked falls
  // back to the default.
  if (stored.empty()) {
    msg_encrypt_key_.clear();
    return;
  }
  // Kept in the table enciphered under the installation's default key, like
  // pwdcheck_basepwd. A value that does not decipher would leave every
  // enciphered frame unreadable: the key in force stays.
  std::string plain = stored;
  // Deciphers a copy in place, so a failure leaves msg_encrypt_key_ untouched.
  if (!utils().decrypt(plain, utils().defaultMsgEncryptKey().c_str())) {
    utils().writeLog(WexUtils::ERROR, "SysDataMgr::SetMsgEncryptKey: msg_encrypt_key does not decipher; key kept");
    return;
  }
  msg_encrypt_key_ = plain;
}

}  // namespace WexCommon
}  // namespace TorvikServer
