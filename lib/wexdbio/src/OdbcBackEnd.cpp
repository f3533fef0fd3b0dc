/*
 * Runs SQL for the ODBC back ends over a shared connection pool, with a dialect supplying what
 * differs between databases. A one-off query or statement borrows a connection, sends the schema
 * statement, runs its text and gives the connection back on success and failure alike. A
 * transaction instead keeps one connection inside a handle, from odbcConnection through odbcBegin
 * and odbcExec to odbcEnd. The handle also holds the pool, so it can still return its connection
 * after odbcClose has emptied the slot.
 */
#include "OdbcBackEnd.h"

#include <algorithm>

#include "wexutils/Utils.h"

namespace wexdbio {

const OdbcDialect& dmDialect() {
  static const OdbcDialect d{"set schema %s;", {-2106}, false};
  return d;
}

const OdbcDialect& kingbaseDialect() {
  static const OdbcDialect d{"SET search_path TO %s,public;", {-2106}, false};
  return d;
}

const OdbcDialect& oracleDialect() {
  // With no schema format, runSchema sends nothing and reports success.
  static const OdbcDialect d{nullptr, {942}, false};
  return d;
}

const OdbcDialect& sqlServerDialect() {
  static const OdbcDialect d{"use %s", {-2106, 208}, true};
  return d;
}

// Only the first "%s" is replaced: "set schema %s;" with an accepted name app1 gives "set schema
// app1;". A null format also yields empty text, so runSchema tests for that case before calling.
std::string formatSchemaStatement(const char* format, const std::string& schema) {
  if (!format || !DBIO::isPlainIdentifier(schema)) return std::string();
  std::string text(format);
  const auto at = text.find("%s");
  if (at != std::string::npos) text.replace(at, 2, schema);
  return text;
}

// The same native code can mean different things per dialect: 942 gives kDbNoSuchTable with
// oracleDialect but kDbStatementFailed with sqlServerDialect, whose list is -2106 and 208.
int32_t odbcFailureCode(const OdbcDialect& dialect, int32_t native) {
  const auto& codes = dialect.missingTableCodes;
  return std::find(codes.begin(), codes.end(), native) != codes.end() ? kDbNoSuchTable
                                                                       : kDbStatementFailed;
}

namespace {

// A statement that timed out or lost its link was not answered: it must not
// end its database's hold-up as a refusal would.
int32_t failureOf(const CppODBC& conn, const OdbcDialect& dialect, int32_t native) {
  return conn.linkLost() ? kDbConnectionLost : odbcFailureCode(dialect, native);
}

}  // namespace

bool odbcInitPool(OdbcPoolPtr& slot, const std::string& dataSource, const std::string& user,
                  const std::string& password, const std::string& database, uint64_t poolSize,
                  uint64_t port) {
  auto pool = std::make_shared<OdbcConnectionPool>();
  std::atomic_store(&slot, pool);
  pool->setConnectionSettings(dataSource, port, user, password, database, poolSize);
  return pool->initConnection();
}

void odbcClose(OdbcPoolPtr& slot) {
  // The exchange empties the slot in one step, so of two concurrent closers only one gets the
  // pool. Callers that copied the pointer earlier keep the pool object alive until they finish.
  OdbcPoolPtr pool = std::atomic_exchange(&slot, OdbcPoolPtr());
  if (pool) pool->close();
}

namespace {

// Runs one statement: a failure either prints its diagnostic line or hands
// back its native code in `native` (left alone when printed).
bool runStatement(CppODBC& conn, const std::string& text, bool print, int32_t& native) {
  return print ? conn.execute(text) : conn.execute(text, native);
}

// Runs the dialect's schema statement; false when it failed or cannot be
// sent (a schema name that is not a plain identifier).
bool runSchema(CppODBC& conn, const OdbcDialect& dialect, const std::string& schema, bool print) {
  if (!dialect.schemaFormat) return true;
  const std::string text = formatSchemaStatement(dialect.schemaFormat, schema);
  if (text.empty()) return false;
  int32_t native = 0;
  return runStatement(conn, text, print, native);
}

// A connection back to its pool after use; one whose last statement lost
// its link leaves it, and the pool is down.
void giveBack(const OdbcPoolPtr& pool, const OdbcConnectionPool::Ptr& conn) {
  // Once given back, the connection may be lent to another thread at once. Callers therefore read
  // linkLost, rowCount or fetchFailed before calling this.
  if (conn->linkLost()) pool->connectionFailed(conn);
  else pool->releaseConnection(conn);
}

}  // namespace

DBIO::Rows odbcSelect(const OdbcPoolPtr& pool, const OdbcDialect& dialect, const std::string& schema,
                      const std::string& statement, int32_t& code, bool print) {
  code = kDbOk;
  OdbcConnectionPool::Ptr conn = pool ? pool->getConnection() : OdbcConnectionPool::Ptr();
  if (!conn) {
    code = kDbNoConnection;
    return {};
  }
  // Sent on every borrow, because a pooled session may still have the schema of whoever used it
  // last.
  if (!runSchema(*conn, dialect, schema, false)) {
    giveBack(pool, conn);
    code = kDbSchemaFailed;
    return {};
  }
  int32_t native = 0;
  const bool ran = runStatement(*conn, statement, print, native);
  if (!ran) {
    // The native code is not looked up here, so a query on a missing table gives
    // kDbStatementFailed, never kDbNoSuchTable; odbcStatement does tell them apart when it does
    // not print.
    code = conn->linkLost() ? kDbConnectionLost : kDbStatementFailed;
    giveBack(pool, conn);
    return {};
  }
  auto& utils = TorvikServer::WexUtils::Utils::instance();
  DBIO::Rows rows;
  const int16_t columns = conn->columnCount();
  // The body reads a row before it calls fetchNext, so it relies on execute having already placed
  // the cursor on the first row.
  while (!conn->isEndOfData()) {
    DBIO::Row row;
    row.reserve(static_cast<size_t>(columns));
    // ODBC numbers result columns from 1, hence the inclusive upper bound.
    for (int16_t c = 1; c <= columns; ++c) {
      const char* value = conn->getStrValue(static_cast<uint32_t>(c));
      // A std::string must not be built from a null pointer; the caller sees such a value as empty
      // text.
      if (!value) value = "";
      row.emplace_back(dialect.valuesFromCodePage ? utils.Unicode2Utf8(value) : std::string(value));
    }
    rows.push_back(std::move(row));
    conn->fetchNext();
  }
  const bool failed = conn->fetchFailed();
  giveBack(pool, conn);
  if (failed) {
    // Part of a result is not the result: the reader gets a failure.
    code = kDbStatementFailed;
    return {};
  }
  return rows;
}

bool odbcStatement(const OdbcPoolPtr& pool, const OdbcDialect& dialect, const std::string& schema,
                   const std::string& statement, int32_t& code, bool print, int64_t* affected) {
  code = kDbOk;
  // Set before anything can fail, so each early return leaves -1 rather than the caller's old
  // value.
  if (affected) *affected = -1;
  OdbcConnectionPool::Ptr conn = pool ? pool->getConnection() : OdbcConnectionPool::Ptr();
  if (!conn) {
    code = kDbNoConnection;
    return false;
  }
  if (!runSchema(*conn, dialect, schema, true)) {
    giveBack(pool, conn);
    code = kDbSchemaFailed;
    return false;
  }
  int32_t native = 0;
  const bool ran = runStatement(*conn, statement, print, native);
  if (ran && affected) *affected = conn->rowCount();
  // With print set, native is still 0 here, as runStatement did not fill it.
  if (!ran) code = failureOf(*conn, dialect, native);
  giveBack(pool, conn);
  return ran;
}

void odbcCheck(const OdbcPoolPtr& pool) {
  if (pool) pool->checkConnections();
}

namespace {

// Owns a borrowed connection between calls. While conn is set, destroying the handle rolls back
// and returns the connection, even if no transaction was begun; odbcEnd empties conn, so nothing
// is left to do after it.
struct ConnectionWrapOdbc : ConnectionWrapBase {
  ~ConnectionWrapOdbc() {
    if (conn && pool) pool->rollBack(conn);
  }
  OdbcConnectionPool::Ptr conn;
  OdbcPoolPtr pool;
  bool inTransaction = false;
};

// Every handle these functions get was made by odbcConnection.
ConnectionWrapOdbc* wrapOf(const DBIO::ConnPtr& conn) { return static_cast<ConnectionWrapOdbc*>(conn.get()); }

}  // namespace

DBIO::ConnPtr odbcConnection(const OdbcPoolPtr& pool) {
  if (!pool) return DBIO::ConnPtr();
  OdbcConnectionPool::Ptr c = pool->getConnection();
  if (!c) return DBIO::ConnPtr();
  // The pool can lend an object whose connect failed; it goes back and the caller gets a null
  // handle.
  if (!c->isConnected()) {
    pool->releaseConnection(c);
    return DBIO::ConnPtr();
  }
  auto wrap = std::make_shared<ConnectionWrapOdbc>();
  wrap->conn = std::move(c);
  wrap->pool = pool;
  return wrap;
}

bool odbcExec(const DBIO::ConnPtr& conn, const OdbcDialect& dialect, const std::string& schema,
              const std::string& statement, int32_t& code) {
  code = kDbOk;
  ConnectionWrapOdbc* wrap = wrapOf(conn);
  // A handle already ended has no connection, so a late statement gets kDbNoConnection instead of
  // running outside its transaction.
  if (!wrap || !wrap->conn || !wrap->conn->isConnected()) {
    code = kDbNoConnection;
    return false;
  }
  if (!runSchema(*wrap->conn, dialect, schema, true)) {
    code = kDbSchemaFailed;
    return false;
  }
  int32_t native = 0;
  // A failure leaves the connection in the handle and the transaction open; the caller still has
  // to end it or drop the handle.
  if (!wrap->conn->execute(statement, native)) {
    code = failureOf(*wrap->conn, dialect, native);
    return false;
  }
  return true;
}

void odbcRelease(const DBIO::ConnPtr& conn) {
  ConnectionWrapOdbc* wrap = wrapOf(conn);
  // One in a transaction is rolled back when its handle goes.
  if (!wrap || !wrap->conn || wrap->inTransaction) return;
  wrap->pool->releaseConnection(std::move(wrap->conn));
}

bool odbcBegin(const DBIO::ConnPtr& conn) {
  int32_t code = 0;
  return odbcBegin(conn, code);
}

bool odbcEnd(const DBIO::ConnPtr& conn, bool commit) {
  int32_t code = 0;
  return odbcEnd(conn, commit, code);
}

bool odbcBegin(const DBIO::ConnPtr& conn, int32_t& code) {
  ConnectionWrapOdbc* wrap = wrapOf(conn);
  code = kDbNoConnection;
  if (!wrap || !wrap->conn) return false;
  if (!wrap->pool->beginTransaction(wrap->conn)) {
    code = wrap->conn->linkLost() ? kDbConnectionLost : kDbStatementFailed;
    return false;
  }
  code = kDbOk;
  // Set only after the pool has switched autocommit off. From then on odbcRelease leaves the
  // connection alone, so open work cannot return to the pool unfinished.
  wrap->inTransaction = true;
  return true;
}

bool odbcEnd(const DBIO::ConnPtr& conn, bool commit, int32_t& code) {
  ConnectionWrapOdbc* wrap = wrapOf(conn);
  code = kDbNoConnection;
  if (!wrap || !wrap->conn) return false;
  // Taken out of the handle first, so the destructor cannot roll back a connection the pool may
  // already have lent again. The handle is spent whatever the outcome: a second odbcEnd returns
  // false with kDbNoConnection.
  OdbcConnectionPool::Ptr c = std::move(wrap->conn);
  wrap->inTransaction = false;
  const bool ended = commit ? wrap->pool->commitTransaction(c) : wrap->pool->rollBack(c);
  code = ended ? kDbOk : c->linkLost() ? kDbConnectionLost : kDbStatementFailed;
  return ended;
}

}  // namespace wexdbio
