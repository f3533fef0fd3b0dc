/*
 * Runs the DBIO operations over an ODBC pool with the dialect from oracleDialect(), fetched at
 * each call instead of being kept in a member. Plain statements go to the pool loaded for that
 * call, while execData and the transaction steps use the handle obtained from connection(). The
 * methods open no Running, so stalled() is not told of their outcomes from here.
 */
#include "wexdbio/DBIOOdbcOracle.h"

#include "OdbcBackEnd.h"
using namespace wexdbio;

DBIOOdbcOracle::DBIOOdbcOracle() { dbType_ = 3; }

// Sets dbType_ to the same value as the default constructor; the two differ only in the schema.
DBIOOdbcOracle::DBIOOdbcOracle(const std::string& schema) : schema_(schema) { dbType_ = 3; }

DBIOOdbcOracle::~DBIOOdbcOracle() { odbcClose(pool_); }

bool DBIOOdbcOracle::initConnectionPool(const std::string& host, const std::string& user,
                                        const std::string& password, const std::string& database,
                                        const uint64_t& poolSize, const uint64_t& port) {
  if (!odbcInitPool(pool_, host, user, password, database, poolSize, port)) return false;
  // Reached only with an initialised pool; a failed start returns before any check is armed.
  restartHealthCheck();
  return true;
}

void DBIOOdbcOracle::close() { odbcClose(pool_); }

DBIO::Rows DBIOOdbcOracle::selectData(const std::string& statement, int32_t& code) {
  return odbcSelect(std::atomic_load(&pool_), oracleDialect(), schema_, statement, code, true);
}

// The code is dropped, so a caller of this form gets only the rows and cannot learn the outcome
// from it.
DBIO::Rows DBIOOdbcOracle::selectData(const std::string& statement) {
  int32_t code = 0;
  return odbcSelect(std::atomic_load(&pool_), oracleDialect(), schema_, statement, code, false);
}

DBIO::Row DBIOOdbcOracle::selectDataRow(const std::string&) { return Row(); }

bool DBIOOdbcOracle::insertData(const std::string& statement, int32_t& code) {
  return odbcStatement(std::atomic_load(&pool_), oracleDialect(), schema_, statement, code, false);
}

// Delete and the plain update come through here too, so a change to this call changes all three.
bool DBIOOdbcOracle::insertData(const std::string& statement) {
  int32_t code = 0;
  return odbcStatement(std::atomic_load(&pool_), oracleDialect(), schema_, statement, code, true);
}

bool DBIOOdbcOracle::deleteData(const std::string& statement) { return insertData(statement); }

bool DBIOOdbcOracle::updateData(const std::string& statement) { return insertData(statement); }

// Calls the helper directly instead of insertData, since only this form hands over an address for
// the row count.
bool DBIOOdbcOracle::updateData(const std::string& statement, int64_t& affected) {
  int32_t code = 0;
  return odbcStatement(std::atomic_load(&pool_), oracleDialect(), schema_, statement, code, true,
                       &affected);
}

bool DBIOOdbcOracle::execData(const std::string& statement, ConnPtr conn, int32_t& code) {
  return odbcExec(conn, oracleDialect(), schema_, statement, code);
}

DBIO::ConnPtr DBIOOdbcOracle::connection() { return odbcConnection(std::atomic_load(&pool_)); }

void DBIOOdbcOracle::releaseConnection(ConnPtr conn) { odbcRelease(conn); }

void DBIOOdbcOracle::checkDbConnections() { odbcCheck(std::atomic_load(&pool_)); }

bool DBIOOdbcOracle::beginTransaction(ConnPtr conn) {
  return odbcBegin(conn);
}

bool DBIOOdbcOracle::commitTransaction(ConnPtr conn) {
  // The same helper ends the transaction either way: true commits, false rolls back.
  return odbcEnd(conn, true);
}

bool DBIOOdbcOracle::rollBack(ConnPtr conn) {
  return odbcEnd(conn, false);
}
