#include "common/DBManager.h"

#include <utility>
#include <vector>

#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/NetIO.h"
#include "wexdbio/DBIOMysql.h"
#include "wexdbio/DBIOOdbc.h"
#include "wexdbio/DBIOOdbcKdb.h"
#include "wexdbio/DBIOOdbcOracle.h"
#include "wexdbio/DBIOOdbcSQL.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

bool isMysqlType(const std::string& t) { return t == "mysql" || t == "mariadb"; }

std::string lowerKey(const std::string& ssid) {
  std::string key = ssid;
  ToLowerInPlace(key);
  return key;
}

// The handle the map and the callers share. A replaced database may still
// run statements for callers that looked it up before the swap; it is
// closed when the last of them lets go. Dropping the object alone would not
// end it: its health check keeps it alive until close() stops the check.
DBIOPtr closingHandle(DBIOPtr dbio) {
  DBIO* raw = dbio.get();
  return DBIOPtr(raw, [dbio = std::move(dbio)](DBIO*) mutable {
    dbio->close();
    dbio.reset();
  });
}

// One column of the login-log table in the three dialects.
struct LogColumn {
  const char* name;
  const char* mysql;
  const char* generic;
  const char* oracle;
};

const LogColumn kLogColumns[] = {
    {"LOG_ID", "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"USER_ID", "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"USER_NAME", "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"LOG_ACTION", "int(11) NOT NULL DEFAULT '0'", "int NOT NULL DEFAULT '0'", "number(11) DEFAULT '0'"},
    {"LOG_CREATE_DATE", "bigint(20) NOT NULL DEFAULT '0'", "bigint NOT NULL DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"LOG_MAC", "varchar(30) DEFAULT ''", "varchar(30) DEFAULT ''", "varchar2(100) DEFAULT ''"},
    {"LOG_IP", "varchar(30) DEFAULT ''", "varchar(30) DEFAULT ''", "varchar2(30) DEFAULT ''"},
    {"LOG_STATUS", "int(11) DEFAULT '0'", "int DEFAULT '0'", "number(2) DEFAULT '0'"},
};

enum class LogDialect { Mysql, Generic, Oracle };

// Names that stand as identifiers in SQL text come from the system tables
// or from commands; anything but [A-Za-z0-9_]+ is refused, and said so.
bool plainName(const std::string& name, const std::string& what) {
  if (DBIO::isPlainIdentifier(name)) return true;
  WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "%1% is not a plain name ([A-Za-z0-9_]+); refused",
                                       what);
  return false;
}

}  // namespace

DBManager& DBManager::instance() {
  static DBManager manager;
  return manager;
}

DBManager::DBManager(SysDataMgr* sysData, DBIOFactory factory)
    : sysData_(sysData), factory_(std::move(factory)) {
  // Built first, so the utilities (and the pools the databases' health
  // checks run on) outlive the databases this object closes at exit.
  WexUtils::Utils::instance();
}

DBManager::~DBManager() = default;

void DBManager::SetDBIOFactory(DBIOFactory factory) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  factory_ = std::move(factory);
}

void DBManager::SetSysDataMgr(SysDataMgr* sysData) { sysData_ = sysData; }

SysDataMgr& DBManager::sys() const { return sysData_ ? *sysData_ : SysDataMgr::instance(); }

DBIOPtr DBManager::MakeDBIO(const std::string& dbtype, const std::string& schema) {
  if (isMysqlType(dbtype)) return std::make_shared<DBIOMysql>();
  if (dbtype == "dm" || dbtype == "dm7") return std::make_shared<DBIOOdbc>(schema);
  if (IsOracleType(dbtype)) return std::make_shared<DBIOOdbcOracle>(schema);
  if (dbtype == "sqlserver") return std::make_shared<DBIOOdbcSQL>(schema);
  if (dbtype == "kdb" || dbtype == "kingbase") return std::make_shared<DBIOOdbcKdb>(schema);
  return DBIOPtr();
}

bool DBManager::IsOracleType(const std::string& dbtype) {
  return dbtype == "oracle" || dbtype == "oracle11g";
}

std::string DBManager::ProbeStatement(const std::string& dbtype) {
  if (IsOracleType(dbtype) || dbtype == "dm" || dbtype == "dm7") return "SELECT 1 FROM DUAL";
  return "SELECT 1";
}

std::string DBManager::LogTableStatement(const std::string& dbtype, const std::string& tableName) {
  LogDialect dialect;
  if (isMysqlType(dbtype)) {
    dialect = LogDialect::Mysql;
  } else if (IsOracleType(dbtype)) {
    dialect = LogDialect::Oracle;
  } else if (dbtype == "dm" || dbtype == "dm7" || dbtype == "sqlserver" || dbtype == "kdb" ||
             dbtype == "kingbase") {
    // Kingbase takes the generic form too, so its login logs have a table.
    dialect = LogDialect::Generic;
  } else {
    return std::string();
  }
  const bool quoted = dialect == LogDialect::Mysql;
  auto name = [quoted](const std::string& n) { return quoted ? "`" + n + "`" : n; };
  std::string sql = "CREATE TABLE " + name(tableName) + " (";
  for (const LogColumn& c : kLogColumns) {
    const char* type = dialect == LogDialect::Mysql ? c.mysql
                       : dialect == LogDialect::Oracle ? c.oracle
                                                       : c.generic;
    sql += name(c.name) + " " + type + ", ";
  }
  sql += "PRIMARY KEY (" + name("LOG_ID") + "))";
  if (quoted) sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  return sql;
}

DBIOPtr DBManager::make(const std::string& dbtype, const std::string& schema) const {
  DBIOFactory factory;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    factory = factory_;
  }
  return factory ? factory(dbtype, schema) : MakeDBIO(dbtype, schema);
}

bool DBManager::openPool(const DBIOPtr& dbio, const DbSettings& s, const std::string& user,
                         const std::string& password, const std::string& database) const {
  if (!dbio->initConnectionPool(s.dbserver, user, password, database, s.dbconnpool, s.dbport)) {
    dbio->close();
    return false;
  }
  // The pools open their connections on first demand and say yes even when
  // the server is not there: only an answer shows that the database is.
  int32_t code = kDbOk;
  dbio->selectData(ProbeStatement(s.dbtype), code);
  if (code != kDbOk) {
    dbio->close();
    return false;
  }
  return true;
}

bool DBManager::InitDBManager() {
  const DbSettings s = sys().GetDbSettings();
  if (IsOracleType(s.dbtype) && s.dbtenantpassword.empty()) {
    WexUtils::Utils::instance().writeLog(
        WexUtils::WARN,
        "DBManager::InitDBManager: DBTenantPassword is not set; tenant schemas log on with their "
        "database name as password");
  }
  return InitSysDB();
}

bool DBManager::InitSysDB() {
  const DbSettings s = sys().GetDbSettings();
  if (!plainName(s.dbname, "DBManager::InitSysDB: DBName")) return false;
  DBIOPtr dbio = make(s.dbtype, s.dbname);
  if (!dbio) return false;
  if (!openPool(dbio, s, s.dbuser, s.dbpassword, s.dbname)) return false;
  DBIOPtr old;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    old = std::move(sysDB_);
    sysDB_ = closingHandle(std::move(dbio));
  }
  return true;
}

bool DBManager::InitSaasDBManager() {
  std::map<std::string, std::string> names;
  sys().GetSaasDBNames(names);
  for (const auto& tenant : names) AddSaasDB(tenant.first, tenant.second);
  return true;
}

bool DBManager::AddSaasDB(const std::string& ssid, const std::string& dbName) {
  const DbSettings s = sys().GetDbSettings();
  if (!plainName(dbName, "DBManager::AddSaasDB: SAAS_DBNAME of tenant " + ssid)) return false;
  DBIOPtr dbio = make(s.dbtype, dbName);
  if (!dbio) return false;
  // Its pings wait on the tenant's database as its requests do: within the
  // tenant's share of the handler threads, keyed as its requests are.
  dbio->setCheckRunner([key = ToUpperCopy(ssid)](std::function<void()> run, std::function<void()> dropped) {
    return WexNetIO::NetIO::instance().postPartitionJob(key, std::move(run), 0, std::move(dropped));
  });
  std::string user = s.dbuser;
  std::string password = s.dbpassword;
  if (IsOracleType(s.dbtype)) {
    // Each tenant is an Oracle schema reached as its own user.
    user = dbName;
    password = s.dbtenantpassword.empty() ? dbName : s.dbtenantpassword;
  }
  if (!openPool(dbio, s, user, password, dbName)) return false;
  DBIOPtr replaced;  // let go outside the lock: it may be the last holder
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    DBIOPtr& slot = saasDBs_[lowerKey(ssid)];
    replaced = std::move(slot);
    slot = closingHandle(std::move(dbio));
  }
  return true;
}

int32_t DBManager::reloadTenant(const std::string& ssid) {
  if (ssid.empty()) return kTenantUnknown;
  SysSaasItemPtr item = sys().GetSysSaasItemDB(ssid);
  if (!item) {
    // A tenant whose row is gone (or, where only active rows are read, no
    // longer active) must not stay served from what was cached before.
    dropTenant(ssid);
    return kTenantUnknown;
  }
  sys().AddCacheSaasItem(item, true);
  return AddSaasDB(item->GetSaasID(), item->GetSaasDBName()) ? kTenantOk : kTenantPoolFailed;
}

int32_t DBManager::removeTenant(const std::string& ssid) {
  if (ssid.empty()) return kTenantUnknown;
  const bool held = sys().GetSysSaasItem(ssid) || GetSaasDBIO(ssid);
  // What is held goes whatever sys_saas says; a tenant sys_saas no longer
  // lists at all is unknown all the same, and so is one neither held nor
  // read as this server reads tenants.
  const bool listed = held ? static_cast<bool>(sys().GetSysSaasItemDB(ssid, false))
                           : static_cast<bool>(sys().GetSysSaasItemDB(ssid));
  if (held) dropTenant(ssid);
  return listed ? kTenantOk : kTenantUnknown;
}

void DBManager::dropTenant(const std::string& ssid) {
  sys().RemoveCacheSaasItem(ssid);
  RemoveSaasDB(ssid);
}

bool DBManager::RemoveSaasDB(const std::string& ssid) {
  DBIOPtr removed;  // let go outside the lock: it may be the last holder
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    const auto it = saasDBs_.find(lowerKey(ssid));
    if (it == saasDBs_.end()) return false;
    removed = std::move(it->second);
    saasDBs_.erase(it);
  }
  return true;
}

DBIOPtr DBManager::GetSaasDBIO(const std::string& ssid) {
  const std::string key = lowerKey(ssid);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = saasDBs_.find(key);
  return it == saasDBs_.end() ? DBIOPtr() : it->second;
}

DBIOPtr DBManager::GetSysDBIO() {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return sysDB_;
}

int32_t DBManager::GetDBType(const std::string& ssid) {
  if (!GetSaasDBIO(ssid)) return 0;
  return IsOracleType(sys().GetDbSettings().dbtype) ? 3 : 0;
}

namespace {

bool selectOn(const DBIOPtr& dbio, const std::string& statement, DBIO::Rows& rows) {
  rows.clear();
  if (!dbio) return false;
  int32_t code = kDbOk;
  rows = dbio->selectData(statement, code);
  return code == kDbOk;
}

}  // namespace

bool DBManager::SelectData(const std::string& ssid, const std::string& statement, DBIO::Rows& rows) {
  return selectOn(GetSaasDBIO(ssid), statement, rows);
}

bool DBManager::SelectDataRow(const std::string& ssid, const std::string& statement, DBIO::Row& row) {
  row.clear();
  DBIOPtr dbio = GetSaasDBIO(ssid);
  if (!dbio) return false;
  row = dbio->selectDataRow(statement);
  return true;
}

bool DBManager::SelectSysData(const std::string& statement, DBIO::Rows& rows) {
  return selectOn(GetSysDBIO(), statement, rows);
}

bool DBManager::InsertData(const std::string& ssid, const std::string& statement) {
  DBIOPtr dbio = GetSaasDBIO(ssid);
  return dbio && dbio->insertData(statement);
}

bool DBManager::TryInsertData(const std::string& ssid, const std::string& statement, int32_t& code) {
  code = kDbOk;
  DBIOPtr dbio = GetSaasDBIO(ssid);
  return dbio && dbio->insertData(statement, code);
}

bool DBManager::ExecInTransaction(const std::string& ssid, const std::vector<std::string>& statements,
                                  int* failedAt) {
  auto failed = [failedAt](int at) {
    if (failedAt) *failedAt = at;
    return false;
  };
  DBIOPtr dbio = GetSaasDBIO(ssid);
  if (!dbio) return failed(-1);
  DBIO::ConnPtr conn = dbio->connection();
  if (!conn) return failed(-1);
  if (!dbio->beginTransaction(conn)) {
    dbio->releaseConnection(conn);
    return failed(-1);
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    int32_t code = kDbOk;
    if (!dbio->execData(statements[i], conn, code)) {
      dbio->rollBack(conn);
      return failed(static_cast<int>(i));
    }
  }
  if (!dbio->commitTransaction(conn)) return failed(static_cast<int>(statements.size()));
  return true;
}

bool DBManager::UpdateData(const std::string& ssid, const std::string& statement) {
  DBIOPtr dbio = GetSaasDBIO(ssid);
  return dbio && dbio->updateData(statement);
}

bool DBManager::UpdateData(const std::string& ssid, const std::string& statement, int64_t& affected) {
  affected = -1;
  DBIOPtr dbio = GetSaasDBIO(ssid);
  return dbio && dbio->updateData(statement, affected);
}

bool DBManager::DeleteData(const std::string& ssid, const std::string& statement) {
  DBIOPtr dbio = GetSaasDBIO(ssid);
  return dbio && dbio->deleteData(statement);
}

bool DBManager::CreateLogTable(const std::string& ssid, const std::string& tableName) {
  if (!plainName(tableName, "DBManager::CreateLogTable: table name for tenant " + ssid)) return false;
  const std::string statement = LogTableStatement(sys().GetDbSettings().dbtype, tableName);
  return !statement.empty() && InsertData(ssid, statement);
}

}  // namespace WexCommon
}  // namespace TorvikServer
