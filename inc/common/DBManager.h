// The backends' one door to their databases: the system database and one
// database per tenant, all on the server and of the type that the database
// settings of SysDataMgr name. Statements are complete SQL texts built by the
// caller, who quotes every value it places in them (EscapeSqlQuote).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace WexCommon {

class SysDataMgr;
struct DbSettings;

// Makes the back end of a database type for one database (schema); null for
// a type that has none. The seam tests replace.
using DBIOFactory = std::function<DBIOPtr(const std::string& dbtype, const std::string& schema)>;

class DBManager {
 public:
  // Answers of reloadTenant and removeTenant.
  static constexpr int32_t kTenantOk = 0;
  static constexpr int32_t kTenantUnknown = 201;
  static constexpr int32_t kTenantPoolFailed = 501;

  // The process-wide instance, reading SysDataMgr::instance()'s settings.
  static DBManager& instance();
  // Instances of their own, for tests: sysData null means
  // SysDataMgr::instance(), an empty factory the library's back ends.
  explicit DBManager(SysDataMgr* sysData = nullptr, DBIOFactory factory = DBIOFactory());
  virtual ~DBManager();
  DBManager(const DBManager&) = delete;
  DBManager& operator=(const DBManager&) = delete;

  void SetDBIOFactory(DBIOFactory factory);
  void SetSysDataMgr(SysDataMgr* sysData);

  // The library's back end for the type (compared exactly, case included):
  // mysql, mariadb, dm, dm7, oracle, oracle11g, sqlserver, kdb, kingbase.
  static DBIOPtr MakeDBIO(const std::string& dbtype, const std::string& schema);
  static bool IsOracleType(const std::string& dbtype);
  // The light statement a database must answer before its pool counts as
  // open (the pools connect lazily).
  static std::string ProbeStatement(const std::string& dbtype);
  // The statement that creates a login-log table; empty for an unknown type.
  static std::string LogTableStatement(const std::string& dbtype, const std::string& tableName);

  // ---- opening --------------------------------------------------------------------
  bool InitDBManager();
  bool InitSysDB();
  // AddSaasDB for every cached tenant, in id order; always true.
  bool InitSaasDBManager();
  // Opens one tenant's database and puts it in place of the tenant's earlier
  // one, which is closed once its last holder lets go. False (the earlier one
  // kept) when no back end can be made or the new pool did not open.
  bool AddSaasDB(const std::string& ssid, const std::string& dbName);

  // Takes the tenant's database out; statements running on it finish, and
  // it is closed once its last holder lets go. False when it had none.
  bool RemoveSaasDB(const std::string& ssid);

  // The cache commands of the servers that keep only the tenant table.
  // 1004: re-reads the tenant's sys_saas row (as SysDataMgr's options say)
  // and opens its database: 0, 501 when the pool did not open, 201 for a
  // tenant without a row, which is then dropped (cache entry and pool).
  int32_t reloadTenant(const std::string& ssid);
  // 1005: drops whatever is held of the tenant (cache entry and pool): 0,
  // or 201 for an empty id, a tenant sys_saas no longer lists, or one
  // neither held nor in sys_saas (as this server reads it).
  int32_t removeTenant(const std::string& ssid);

  // ---- lookups ----------------------------------------------------------------------
  DBIOPtr GetSaasDBIO(const std::string& ssid);
  DBIOPtr GetSysDBIO();
  // 3 for a tenant with an Oracle database, else 0.
  int32_t GetDBType(const std::string& ssid);

  // ---- statements --------------------------------------------------------------------
  bool SelectData(const std::string& ssid, const std::string& statement, DBIO::Rows& rows);
  // True whenever the tenant has a database; the row is the first one (empty
  // when none came back or the query failed).
  bool SelectDataRow(const std::string& ssid, const std::string& statement, DBIO::Row& row);
  bool SelectSysData(const std::string& statement, DBIO::Rows& rows);
  bool InsertData(const std::string& ssid, const std::string& statement);
  // The code is the library's (4: no such table); 0 without a database.
  bool TryInsertData(const std::string& ssid, const std::string& statement, int32_t& code);
  bool UpdateData(const std::string& ssid, const std::string& statement);
  // As UpdateData; affected is the rows the statement found (-1 when it did
  // not run or the back end cannot count).
  bool UpdateData(const std::string& ssid, const std::string& statement, int64_t& affected);
  bool DeleteData(const std::string& ssid, const std::string& statement);
  // The statements in one transaction on one connection of the tenant's
  // database: all of them take effect or none. failedAt (when given) names
  // the statement that failed; -1 when none ran (no database, connection
  // or transaction) and the count of statements when the commit failed.
  bool ExecInTransaction(const std::string& ssid, const std::vector<std::string>& statements,
                         int* failedAt = nullptr);
  // Creates one login-log table in the tenant's database.
  bool CreateLogTable(const std::string& ssid, const std::string& tableName);

 private:
  SysDataMgr& sys() const;
  void dropTenant(const std::string& ssid);
  DBIOPtr make(const std::string& dbtype, const std::string& schema) const;
  // Opens the pool and waits for the probe's answer; a pool that did not
  // open is closed.
  bool openPool(const DBIOPtr& dbio, const DbSettings& settings, const std::string& user,
                const std::string& password, const std::string& database) const;

  SysDataMgr* sysData_;
  // The tenant databases by lower-cased tenant id and the system database;
  // the lock is held for one lookup (shared) or one replacement, never for
  // a query.
  mutable std::shared_mutex mutex_;
  DBIOFactory factory_;
  std::map<std::string, DBIOPtr> saasDBs_;
  DBIOPtr sysDB_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
