/*
 * Runs the DBIO operations over a shared ODBC pool, leaving the work to the odbc helper functions,
 * which get the dialect and schema with each statement. Plain statements load the pool pointer for
 * the call; execData and the transaction steps work on the connection handle the caller passes.
 * Each of these calls that reaches a helper is bracketed by a Running, whose outcome code feeds
 * stalled().
 */
#include "wexdbio/DBIOOdbc.h"

#include "OdbcBackEnd.h"

using namespace wexdbio;


DBIOOdbc::DBIOOdbc() : DBIOOdbc(std::string()) {}

DBIOOdbc::DBIOOdbc(const std::string& schema) : DBIOOdbc(schema, dmDialect()) {}

// Keeps the address of the dialect, not a copy, so the dialect passed in has to outlive this
// object.
DBIOOdbc::DBIOOdbc(const std::string& schema, const OdbcDialect& dialect)
    : schema_(schema), dialect_(&dialect) {}

DBIOOdbc::~DBIOOdbc() { odbcClose(pool_); }

std::string DBIOOdbc::schemaStatement() const {
  return formatSchemaStatement(dialect_->schemaFormat, schema_);
}

bool DBIOOdbc::initConnectionPool(const std::string& host, const std::string& user,
                                  const std::string& password, const std::string& database,
                                  const uint64_t& poolSize, const uint64_t& port) {
  if (!odbcInitPool(pool_, host, user, password, database, poolSize, port)) return false;
  // Runs a first check and arms the next one. The repeats need this object to be owned by a shared
  // pointer, as armNextCheck stops without one.
  restartHealthCheck();
  return true;
}

void DBIOOdbc::close() { odbcClose(pool_); }

DBIO::Rows DBIOOdbc::selectData(const std::string& statement, int32_t& code) {
  Running running(*this);
  // The loaded pointer is an owner of its own: the pool object lives until the helper returns,
  // even if pool_ is replaced meanwhile.
  Rows rows = odbcSelect(std::atomic_load(&pool_), *dialect_, schema_, statement, code, true);
  // Has to come before running is destroyed, as the destructor files the call by it:
  // kDbStatementFailed counts as an answer, kDbNoConnection does not.
  running.ended(code);
  return rows;
}

// Does not forward to the form with a code, because the two pass a different last flag to
// odbcSelect.
DBIO::Rows DBIOOdbc::selectData(const std::string& statement) {
  Running running(*this);
  int32_t code = 0;
  Rows rows = odbcSelect(std::atomic_load(&pool_), *dialect_, schema_, statement, code, false);
  running.ended(code);
  return rows;
}

DBIO::Row DBIOOdbc::selectDataRow(const std::string&) { return Row(); }

bool DBIOOdbc::insertData(const std::string& statement, int32_t& code) {
  Running running(*this);
  const bool done = odbcStatement(std::atomic_load(&pool_), *dialect_, schema_, statement, code, false);
  running.ended(code);
  return done;
}

bool DBIOOdbc::insertData(const std::string& statement) {
  Running running(*this);
  int32_t code = 0;
  const bool done = odbcStatement(std::atomic_load(&pool_), *dialect_, schema_, statement, code, true);
  running.ended(code);
  return done;
}

bool DBIOOdbc::deleteData(const std::string& statement) { return insertData(statement); }

bool DBIOOdbc::updateData(const std::string& statement) { return insertData(statement); }

bool DBIOOdbc::updateData(const std::string& statement, int64_t& affected) {
  Running running(*this);
  int32_t code = 0;
  const bool done = odbcStatement(std::atomic_load(&pool_), *dialect_, schema_, statement, code, true, &affected);
  running.ended(code);
  return done;
}

bool DBIOOdbc::execData(const std::string& statement, ConnPtr conn, int32_t& code) {
  Running running(*this);
  // Goes by the handle and not by pool_, so the statement runs on the connection that holds the
  // caller's transaction.
  const bool done = odbcExec(conn, *dialect_, schema_, statement, code);
  running.ended(code);
  return done;
}

DBIO::ConnPtr DBIOOdbc::connection() { return odbcConnection(std::atomic_load(&pool_)); }

void DBIOOdbc::releaseConnection(ConnPtr conn) { odbcRelease(conn); }

void DBIOOdbc::checkDbConnections() { odbcCheck(std::atomic_load(&pool_)); }

bool DBIOOdbc::beginTransaction(ConnPtr conn) {
  Running running(*this);
  int32_t code = 0;
  const bool begun = odbcBegin(conn, code);
  running.ended(code);
  return begun;
}

bool DBIOOdbc::commitTransaction(ConnPtr conn) {
  Running running(*this);
  int32_t code = 0;
  // The flag picks how the transaction ends: true here commits, false in rollBack undoes it.
  const bool committed = odbcEnd(conn, true, code);
  running.ended(code);
  return committed;
}

bool DBIOOdbc::rollBack(ConnPtr conn) {
  Running running(*this);
  int32_t code = 0;
  const bool rolledBack = odbcEnd(conn, false, code);
  running.ended(code);
  return rolledBack;
}
