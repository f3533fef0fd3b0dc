/*
 * Runs the DBIO operations over an ODBC pool that connects through a named data source.
 * initConnectionPool first sees to the data source in the system odbc.ini and then opens the pool
 * by that name, so the order of the two steps matters. After that, plain statements use the pool
 * loaded for the call, and execData and the transaction steps use the caller's handle.
 */
#include "wexdbio/DBIOOdbcSQL.h"

#include "OdbcBackEnd.h"
#include "OdbcIniFile.h"
using namespace wexdbio;

namespace {

// Serves both as the section name in odbc.ini and as the host given to odbcInitPool; the two uses
// have to stay the same for the pool to find the entry.
const char* const kDataSource = "SQLDsn";
// Looked up as a section of odbcinst.ini and written as the Driver key, so it has to match the
// name the driver is registered under there.
const char* const kDriverName = "SQL Server";

}  // namespace

DBIOOdbcSQL::DBIOOdbcSQL() = default;

DBIOOdbcSQL::DBIOOdbcSQL(const std::string& schema) : schema_(schema) {}

std::string DBIOOdbcSQL::schemaStatement() const {
  return formatSchemaStatement(sqlServerDialect().schemaFormat, schema_);
}

DBIOOdbcSQL::~DBIOOdbcSQL() { odbcClose(pool_); }

bool DBIOOdbcSQL::initConnectionPool(const std::string& host, const std::string& user,
                                     const std::string& password, const std::string& database,
                                     const uint64_t& poolSize, const uint64_t& port) {
  // The result is not looked at: whether the pool opens decides the outcome. When the data source
  // already exists, host and database are not written to it.
  MakeSQLServerODBCDSN(host, database, user);
  if (!odbcInitPool(pool_, kDataSource, user, password, database, poolSize, port)) return false;
  restartHealthCheck();
  return true;
}

// Adds the data source if it is missing. Returns -2 only when writing it failed; 0 covers a
// missing driver and an existing entry as well as a new one, so 0 alone does not prove that the
// entry is there.
int32_t DBIOOdbcSQL::MakeSQLServerODBCDSN(const std::string& server, const std::string& database,
                                          const std::string& user) {
  // Both ini files are taken from this one directory, so the driver and the data source are looked
  // up in the same place.
  const std::string dir = odbcSystemIniDir();
  // Without the driver there is nothing a data source could name.
  if (!iniHasSection(dir + "/odbcinst.ini", kDriverName)) return 0;
  const std::string odbcIni = dir + "/odbc.ini";
  // An existing data source is never changed.
  if (iniHasSection(odbcIni, kDataSource)) return 0;
  // The driver manager resolves a driver by its registered name, where the
  // registry entry names the driver's file.
  const IniKeys keys = {{"Database", database}, {"Driver", kDriverName}, {"Server", server},
                        {"LastUser", user}};
  return iniAddDataSource(odbcIni, kDataSource, keys, kDriverName) ? 0 : -2;
}

void DBIOOdbcSQL::close() { odbcClose(pool_); }

DBIO::Rows DBIOOdbcSQL::selectData(const std::string& statement, int32_t& code) {
  return odbcSelect(std::atomic_load(&pool_), sqlServerDialect(), schema_, statement, code, true);
}

DBIO::Rows DBIOOdbcSQL::selectData(const std::string& statement) {
  int32_t code = 0;
  return odbcSelect(std::atomic_load(&pool_), sqlServerDialect(), schema_, statement, code, false);
}

DBIO::Row DBIOOdbcSQL::selectDataRow(const std::string&) { return Row(); }

bool DBIOOdbcSQL::insertData(const std::string& statement, int32_t& code) {
  return odbcStatement(std::atomic_load(&pool_), sqlServerDialect(), schema_, statement, code, false);
}

bool DBIOOdbcSQL::insertData(const std::string& statement) {
  int32_t code = 0;
  return odbcStatement(std::atomic_load(&pool_), sqlServerDialect(), schema_, statement, code, true);
}

bool DBIOOdbcSQL::deleteData(const std::string& statement) { return insertData(statement); }

bool DBIOOdbcSQL::updateData(const std::string& statement) { return insertData(statement); }

bool DBIOOdbcSQL::updateData(const std::string& statement, int64_t& affected) {
  int32_t code = 0;
  return odbcStatement(std::atomic_load(&pool_), sqlServerDialect(), schema_, statement, code, true,
                       &affected);
}

bool DBIOOdbcSQL::execData(const std::string& statement, ConnPtr conn, int32_t& code) {
  return odbcExec(conn, sqlServerDialect(), schema_, statement, code);
}

DBIO::ConnPtr DBIOOdbcSQL::connection() { return odbcConnection(std::atomic_load(&pool_)); }

void DBIOOdbcSQL::releaseConnection(ConnPtr conn) { odbcRelease(conn); }

void DBIOOdbcSQL::checkDbConnections() { odbcCheck(std::atomic_load(&pool_)); }

bool DBIOOdbcSQL::beginTransaction(ConnPtr conn) {
  return odbcBegin(conn);
}

bool DBIOOdbcSQL::commitTransaction(ConnPtr conn) {
  // The flag picks the end of the transaction: true commits, and rollBack passes false.
  return odbcEnd(conn, true);
}

bool DBIOOdbcSQL::rollBack(ConnPtr conn) {
  return odbcEnd(conn, false);
}
