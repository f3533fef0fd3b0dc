/*
 * Opens the system and tenant pools and reads settings and change-record ids from them. InitDB
 * must run before any reader, since system() and saas() dereference pointers that are null until
 * then. The system pool comes first because the tenant database's name may have to be read from
 * it. All selects pass through Query, which leaves no rows after a failure; the readers differ in
 * whether they turn a failure into a default, an empty text or false with a reason.
 */
#include "BizModel.h"

#include "BizLog.h"
#include "common/TextHelpers.h"
#include "wexdbio/DBIOMysql.h"

namespace TorvikServer {
namespace WexBiz {

using WexCommon::SqlQuoted;

namespace {

std::string failureText(int32_t code) { return "database error " + std::to_string(code); }

// The first row's first column and whether it was NULL (a second column
// "IS NULL"); false when there is no row.
bool firstValue(const DBIO::Rows& rows, std::string& value, bool& isNull) {
  // On false, value and isNull are left as they were. A row of one column reads as not NULL.
  if (rows.empty() || rows[0].empty()) return false;
  value = rows[0][0];
  isNull = rows[0].size() > 1 && rows[0][1] == "1";
  return true;
}

}  // namespace

// Either pool can be null here: both when InitDB never ran, and the tenant's when InitDB returned
// before opening it.
BizModel::~BizModel() {
  if (default_) default_->close();
  if (saas_) saas_->close();
}

// error is written only on failure and may be null.
bool BizModel::Query(DBIO& db, const std::string& sql, DBIO::Rows& rows, std::string* error) {
  int32_t code = kDbOk;
  rows = db.selectData(sql, code);
  if (code == kDbOk) return true;
  rows.clear();
  if (error) *error = failureText(code);
  return false;
}

bool BizModel::openPool(DBIOPtr& pool, const BizSettings& settings, const std::string& database) {
  // The pool object is set before the connection is tried, so the reference from system() or
  // saas() is valid even when this method returns false. InitDB relies on that when it carries on
  // after a failed open.
  pool = std::make_shared<DBIOMysql>();
  if (!pool->initConnectionPool(settings.dbHost, settings.dbUser, settings.dbPassword, database,
                                settings.dbPoolSize, settings.dbPort))
    return false;
  // The pools connect on demand; one connection now tells at start whether
  // the database answers.
  DBIO::Rows rows;
  return Query(*pool, "SELECT 1", rows);
}

// failed separates a query error from a table without rows; both return false.
bool BizModel::getSAASName(std::string& name, bool& failed) {
  DBIO::Rows rows;
  std::string error;
  failed = false;
  if (!Query(system(), "select saas_name from sys_saas limit 1", rows, &error)) {
    LogError("连接 sys_saas 出错 %1%", error);
    failed = true;
    return false;
  }
  if (rows.empty() || rows[0].empty()) return false;
  name = rows[0][0];
  return true;
}

// A database that does not answer is logged but does not by itself make this false. With tenantDb
// set, the result is true even if both pools fail to answer; with it empty, the name has to come
// from the system database, so a failed select there ends the start.
bool BizModel::InitDB(const BizSettings& settings, std::string& failure) {
  if (!openPool(default_, settings, settings.systemDb))
    LogError(" saas 数据库连接失败 :%1%", std::string("the system database does not answer"));
  std::string name = settings.tenantDb;
  if (name.empty()) {
    std::string saasName;
    bool failed = false;
    if (!getSAASName(saasName, failed)) {
      failure = "sys_saas 中 saas_name 不存在";
      LogError("%1%", failure);
      return false;
    }
    // A saas_name of "acme" gives the database "wexdbms_acme".
    name = "wexdbms_" + saasName;
  }
  LogDebug(" 初始化的 db name为 : %1%", name);
  // The name becomes an identifier of the sessions' USE statement.
  if (!DBIO::isPlainIdentifier(name)) {
    failure = "租户数据库名称无效 : " + name;
    LogError("%1%", failure);
    return false;
  }
  tenantDbName_ = name;
  if (!openPool(saas_, settings, name)) LogError("链接 saas 错误 %1%", name);
  return true;
}

std::string BizModel::GetConfigData(const std::string& name, const std::string& defaultValue) {
  DBIO::Rows rows;
  std::string error;
  if (!Query(saas(),
             "SELECT CFG_DATA, CFG_DATA IS NULL FROM `im_config` WHERE `cfg_name` = " + SqlQuoted(name) +
                 " LIMIT 1",
             rows, &error)) {
    LogError("get cfg_data  不存在 %1%", error);
    return defaultValue;
  }
  std::string value;
  bool isNull = false;
  // A row holding an empty text is not NULL, so the empty text is returned and not the default.
  if (!firstValue(rows, value, isNull) || isNull) {
    LogError("cfg_data 不存在 设置 cfg_data为0 %1%", name);
    return defaultValue;
  }
  return value;
}

// An empty result can mean a failed query, no row, NULL or an empty value; the caller cannot tell
// which, only the log separates the first two.
std::string BizModel::GetConfig(const std::string& name) {
  DBIO::Rows rows;
  std::string error;
  if (!Query(saas(), "SELECT CFG_DATA FROM `im_config` WHERE `cfg_name` = " + SqlQuoted(name) + " LIMIT 1",
             rows, &error)) {
    LogError("get cfg_data  不存在 %1%", error);
    return std::string();
  }
  if (rows.empty() || rows[0].empty()) {
    LogError("im_config 中 server_config 不存在 %1%", name);
    return std::string();
  }
  return rows[0][0];
}

bool BizModel::GetServerConfig(const std::string& name, const std::string& type, std::string& data,
                               std::string& error) {
  return firstCell(saas(),
                   "SELECT CFG_DATA FROM `im_config` WHERE `cfg_name` = " + SqlQuoted(name) +
                       " AND `cfg_type` = " + SqlQuoted(type) + " AND `cfg_status` = '1' LIMIT 1",
                   data, error);
}

bool BizModel::GetSysConfigDataByname(const std::string& name, std::string& data, std::string& error) {
  return firstCell(system(), "SELECT CFG_DATA FROM `sys_config` WHERE `cfg_name` = " + SqlQuoted(name) + " LIMIT 1",
                   data, error);
}

// data is changed only on success. A NULL cell is a success with empty data, not a missing row.
bool BizModel::firstCell(DBIO& db, const std::string& sql, std::string& data, std::string& error) {
  DBIO::Rows rows;
  if (!Query(db, sql, rows, &error)) return false;
  if (rows.empty() || rows[0].empty()) {
    error = "no row found";
    return false;
  }
  data = rows[0][0];
  return true;
}

std::string BizModel::GetSyncEndId() { return GetConfigData("sync_end_id", "0"); }

// The empty default makes a missing row, NULL, an empty value and a failed query all lead to the
// fallback query.
std::string BizModel::GetSyncId() {
  const std::string id = GetConfigData("sync_list_id", std::string());
  return id.empty() ? GetzSyncId() : id;
}

BizModel::TreeState BizModel::GetTreeState() {
  TreeState state;
  DBIO::Rows rows;
  std::string error;
  if (!Query(saas(),
             "SELECT CFG_NAME, CFG_DATA, CFG_DATA IS NULL FROM `im_config` WHERE `cfg_name` IN ('sync_list_id', "
             "'server_config')",
             rows, &error)) {
    LogError("get cfg_data  不存在 %1%", error);
    state.failed = true;
    return state;
  }
  // The first row of each name, as one query per name would read it.
  const DBIO::Row* sync = nullptr;
  // Both pointers point into rows, which must not be changed while they are in use.
  const DBIO::Row* flags = nullptr;
  for (const auto& row : rows) {
    // The columns up to the third are read below without a further check.
    if (row.size() < 3) continue;
    // A MySQL collation may ignore case, so IN can also return "Sync_List_Id"; lowering the name
    // lets it match here too.
    const std::string name = WexCommon::ToLowerCopy(row[0]);
    if (name == "sync_list_id" && !sync) sync = &row;
    if (name == "server_config" && !flags) flags = &row;
  }
  if (!sync || (*sync)[2] == "1") LogError("cfg_data 不存在 设置 cfg_data为0 %1%", std::string("sync_list_id"));
  else state.syncId = (*sync)[1];
  // If the fallback query fails, the id is "0" and failed is true, so failed must be looked at
  // before the id is used. serverConfig is still filled from the first query.
  if (state.syncId.empty()) state.syncId = GetzSyncId(&state.failed);
  if (!flags) LogError("im_config 中 server_config 不存在 %1%", std::string("server_config"));
  else state.serverConfig = (*flags)[1];
  return state;
}

// failed is only ever set to true here, so the caller must start it at false. MySQL sorts NULL
// last in descending order, so a NULL id comes first only when no row has a number.
std::string BizModel::GetzSyncId(bool* failed) {
  DBIO::Rows rows;
  std::string error;
  if (!Query(saas(),
             "select sync_id, sync_id IS NULL from `hs_record_list` order by sync_id desc limit 1", rows,
             &error)) {
    LogError("获取 获取最新操作id 失败 %1%", error);
    if (failed) *failed = true;
    return "0";
  }
  std::string value;
  bool isNull = false;
  if (!firstValue(rows, value, isNull) || isNull) {
    LogError("如果不存在操作记录,则为0");
    return "0";
  }
  return value;
}

}  // namespace WexBiz
}  // namespace TorvikServer
