#include "wexdbio/DBIOMysql.h"

#include <cstring>

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include "ConnectionWrapMysql.h"
#include "MySqlConnectionPool.h"
#include "MySqlSession.h"

using wexdbio::mysqlAutocommitOn;
using wexdbio::mysqlConnectionLost;
using wexdbio::mysqlDrainResults;
using wexdbio::mysqlLooksAlive;
using wexdbio::mysqlRun;

namespace {

using PoolPtr = std::shared_ptr<MySqlConnectionPool>;
using MysqlPtr = std::shared_ptr<st_mysql>;

// The code of a failed statement: a missing table, or any other failure.
int32_t failureCode(unsigned int error) {
  return error == ER_BAD_TABLE_ERROR || error == ER_NO_SUCH_TABLE ? kDbNoSuchTable : kDbStatementFailed;
}

// What a transaction step of the forms without a code tells the hold-up:
// one the server refused was answered, one on a lost link or on no session
// was not.
int32_t stepOutcome(bool done, st_mysql* conn) {
  if (done) return kDbOk;
  return conn && !wexdbio::mysqlConnectionLost(mysql_errno(conn)) ? kDbStatementFailed : kDbConnectionLost;
}

// Whether a failed statement's session is gone. A write that never reached
// the server (2006) is reported like a connection found dead before the
// statement; a session lost while the statement ran (or whose answer did not
// come within the read time-out) may have run it.
bool sessionLost(unsigned int error, int32_t& code) {
  if (!mysqlConnectionLost(error)) return false;
  code = error == CR_SERVER_GONE_ERROR ? kDbConnectionDead : kDbConnectionLost;
  return true;
}

// A pooled connection whose session looks alive. A session the server has
// closed shows it locally (its socket is readable at end of stream), which
// spares every statement a ping round trip; the dead are dropped and the
// next one taken, so a restarted database costs no caller a failure however
// many dead sessions the pool still held. Empty (code set) when none.
MysqlPtr liveConnection(const PoolPtr& pool, int32_t& code) {
  code = kDbNoConnection;
  if (!pool) return MysqlPtr();
  for (uint64_t tries = 0; tries <= pool->maximum(); ++tries) {
    MysqlPtr conn = pool->getConnection();
    if (!conn) return MysqlPtr();
    if (mysqlLooksAlive(conn.get())) {
      code = kDbOk;
      return conn;
    }
    code = kDbConnectionDead;
    pool->discardConnection(conn);
  }
  return MysqlPtr();
}

// The first steps of every plain statement and query: a connection, alive,
// with autocommit on. On failure the code is set and the connection has been
// given back or discarded.
MysqlPtr prepare(const PoolPtr& pool, int32_t& code) {
  MysqlPtr conn = liveConnection(pool, code);
  if (!conn) return MysqlPtr();
  // The server reports the session's autocommit state with every answer; the
  // statement is only needed after a transaction that did not end cleanly.
  if (!mysqlAutocommitOn(conn.get()) && !mysqlRun(conn.get(), "SET AUTOCOMMIT=1;")) {
    if (mysqlConnectionLost(mysql_errno(conn.get()))) {
      code = kDbConnectionDead;
      pool->connectionFailed(conn);
    } else {
      code = kDbAutocommitFailed;
      pool->releaseConnection(conn);
    }
    return MysqlPtr();
  }
  return conn;
}

// After a failed statement: a session that is gone leaves the pool (which
// is then down: its database stopped answering), any other goes back.
void afterFailure(const PoolPtr& pool, const MysqlPtr& conn, int32_t& code) {
  if (sessionLost(mysql_errno(conn.get()), code)) pool->connectionFailed(conn);
  else pool->releaseConnection(conn);
}

DBIO::Rows readRows(MYSQL_RES* res, bool firstOnly) {
  DBIO::Rows rows;
  const unsigned int fields = mysql_num_fields(res);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    DBIO::Row r;
    r.reserve(fields);
    for (unsigned int i = 0; i < fields; ++i) r.emplace_back(row[i] ? row[i] : "");
    rows.push_back(std::move(r));
    if (firstOnly) break;
  }
  return rows;
}

std::shared_ptr<ConnectionWrapMysql> wrapOf(const DBIO::ConnPtr& conn) {
  return std::static_pointer_cast<ConnectionWrapMysql>(conn);
}

// Empties the handle, giving its connection (empty when it held none): once
// taken, the handle can no longer reach the connection.
MysqlPtr takeConn(const DBIO::ConnPtr& conn) {
  auto wrap = wrapOf(conn);
  if (!wrap) return MysqlPtr();
  return std::move(wrap->conn_);
}

// A handle's connection found gone (failed: lost by a statement): the
// handle is emptied and the pool no longer counts the connection.
void discardHeld(const PoolPtr& pool, const DBIO::ConnPtr& conn, bool failed) {
  MysqlPtr dead = takeConn(conn);
  if (!pool) return;
  if (failed) pool->connectionFailed(dead);
  else pool->discardConnection(dead);
}

}  // namespace

DBIOMysql::DBIOMysql() = default;

DBIOMysql::~DBIOMysql() {
  if (std::atomic_load(&pool_)) close();
}

bool DBIOMysql::initConnectionPool(const std::string& host, const std::string& user,
                                   const std::string& password, const std::string& database,
                                   const uint64_t& poolSize, const uint64_t& port) {
  auto pool = std::make_shared<MySqlConnectionPool>();
  std::atomic_store(&pool_, pool);
  pool->setConnectionSettings(host, port, user, password, database, poolSize);
  if (!pool->initConnection()) return false;
  restartHealthCheck();
  return true;
}

// The operations read pool_ without a lock: initConnectionPool and close run
// while no other thread uses the object. Only the health check, which runs
// on a pool thread at any time, needs the atomic accessors.
void DBIOMysql::close() {
  PoolPtr pool = std::atomic_exchange(&pool_, PoolPtr());
  if (pool) pool->close();
  stopCheckConnection();
}

namespace {

DBIO::Rows query(const PoolPtr& pool, const std::string& statement, int32_t& code, bool firstOnly) {
  MysqlPtr conn = prepare(pool, code);
  if (!conn) return {};
  if (!mysqlRun(conn.get(), statement)) {
    code = kDbStatementFailed;
    afterFailure(pool, conn, code);
    return {};
  }
  DBIO::Rows rows;
  if (MYSQL_RES* res = mysql_store_result(conn.get())) {
    rows = readRows(res, firstOnly);
    mysql_free_result(res);
  } else if (mysql_field_count(conn.get()) != 0) {
    // A result set that could not be read is a failure, not an empty answer.
    code = kDbStatementFailed;
    afterFailure(pool, conn, code);
    return {};
  }
  mysqlDrainResults(conn.get());
  pool->releaseConnection(std::move(conn));
  return rows;
}

// affected (when given): the rows the statement found; the sessions are
// opened with CLIENT_FOUND_ROWS, so an UPDATE counts the rows it matched,
// also those it left unchanged, as the other databases do.
bool statement(const PoolPtr& pool, const std::string& text, int32_t& code,
               int64_t* affected = nullptr) {
  if (affected) *affected = -1;
  MysqlPtr conn = prepare(pool, code);
  if (!conn) return false;
  if (!mysqlRun(conn.get(), text)) {
    code = failureCode(mysql_errno(conn.get()));
    afterFailure(pool, conn, code);
    return false;
  }
  if (affected) {
    const my_ulonglong n = mysql_affected_rows(conn.get());
    *affected = n == static_cast<my_ulonglong>(-1) ? -1 : static_cast<int64_t>(n);
  }
  mysqlDrainResults(conn.get());
  pool->releaseConnection(std::move(conn));
  return true;
}

}  // namespace

DBIO::Rows DBIOMysql::selectData(const std::string& text, int32_t& code) {
  Running running(*this);
  Rows rows = query(pool_, text, code, false);
  running.ended(code);
  return rows;
}

DBIO::Rows DBIOMysql::selectData(const std::string& text) {
  int32_t code = 0;
  return selectData(text, code);
}

DBIO::Row DBIOMysql::selectDataRow(const std::string& text) {
  Running running(*this);
  int32_t code = 0;
  Rows rows = query(pool_, text, code, true);
  running.ended(code);
  return rows.empty() ? Row() : std::move(rows.front());
}

bool DBIOMysql::insertData(const std::string& text, int32_t& code) {
  Running running(*this);
  const bool done = statement(pool_, text, code);
  running.ended(code);
  return done;
}

bool DBIOMysql::insertData(const std::string& text) {
  int32_t code = 0;
  return insertData(text, code);
}

bool DBIOMysql::deleteData(const std::string& text) { return insertData(text); }

bool DBIOMysql::updateData(const std::string& text) { return insertData(text); }

bool DBIOMysql::updateData(const std::string& text, int64_t& affected) {
  Running running(*this);
  int32_t code = 0;
  const bool done = statement(pool_, text, code, &affected);
  running.ended(code);
  return done;
}

bool DBIOMysql::execData(const std::string& text, ConnPtr conn, int32_t& code) {
  Running running(*this);
  const bool done = exec(text, conn, code);
  running.ended(code);
  return done;
}

bool DBIOMysql::exec(const std::string& text, const ConnPtr& conn, int32_t& code) {
  code = kDbOk;
  auto wrap = wrapOf(conn);
  const PoolPtr& pool = pool_;
  if (!wrap || !wrap->conn_) {
    code = kDbNoConnection;
    return false;
  }
  st_mysql* c = wrap->conn_.get();
  if (!mysqlLooksAlive(c)) {
    code = kDbConnectionDead;
    discardHeld(pool, conn, false);
    return false;
  }
  if (!mysqlRun(c, text)) {
    const unsigned int error = mysql_errno(c);
    code = failureCode(error);
    if (sessionLost(error, code)) discardHeld(pool, conn, true);
    return false;
  }
  mysqlDrainResults(c);
  return true;
}

DBIO::ConnPtr DBIOMysql::connection() {
  const PoolPtr& pool = pool_;
  int32_t code = kDbOk;
  MysqlPtr c = liveConnection(pool, code);
  if (!c) return ConnPtr();
  auto wrap = std::make_shared<ConnectionWrapMysql>();
  wrap->conn_ = std::move(c);
  wrap->pool_ = pool;
  return wrap;
}

void DBIOMysql::releaseConnection(ConnPtr conn) {
  MysqlPtr c = takeConn(conn);
  if (c && pool_) pool_->releaseConnection(std::move(c));
}

void DBIOMysql::checkDbConnections() {
  if (PoolPtr pool = std::atomic_load(&pool_)) pool->checkConnections();
}

bool DBIOMysql::beginTransaction(ConnPtr conn) {
  Running running(*this);
  auto wrap = wrapOf(conn);
  const bool begun = wrap && wrap->conn_ && pool_ && pool_->beginTransaction(wrap->conn_);
  running.ended(stepOutcome(begun, wrap && pool_ ? wrap->conn_.get() : nullptr));
  return begun;
}

bool DBIOMysql::commitTransaction(ConnPtr conn) {
  int32_t code = kDbOk;
  return commitTransaction(std::move(conn), code);
}

bool DBIOMysql::commitTransaction(ConnPtr conn, int32_t& code) {
  Running running(*this);
  MysqlPtr c = takeConn(conn);
  code = kDbConnectionLost;
  const bool committed = c && pool_ && pool_->commitTransaction(c, code);
  running.ended(code);
  return committed;
}

bool DBIOMysql::rollBack(ConnPtr conn) {
  Running running(*this);
  MysqlPtr c = takeConn(conn);
  const bool rolledBack = c && pool_ && pool_->rollBack(c);
  running.ended(stepOutcome(rolledBack, pool_ ? c.get() : nullptr));
  return rolledBack;
}

DBIO::Session DBIOMysql::session(ConnPtr conn) {
  Session s;
  auto wrap = wrapOf(conn);
  if (!wrap || !wrap->conn_) return s;
  s.id = static_cast<int64_t>(mysql_thread_id(wrap->conn_.get()));
  s.instance = MySqlConnectionPool::instanceOf(wrap->conn_);
  return s;
}

bool DBIOMysql::sessionEnded(const Session& session, int32_t& code) {
  code = kDbOk;
  if (session.id <= 0) return true;
  const PoolPtr pool = std::atomic_load(&pool_);
  MysqlPtr conn = prepare(pool, code);
  if (!conn) return false;
  bool gone = false;
  code = kDbStatementFailed;
  const std::string now = MySqlConnectionPool::readInstance(conn.get());
  if (!session.instance.empty() && !now.empty() && !MySqlConnectionPool::sameInstance(now, session.instance)) {
    // The server restarted since: every session of the one the COMMIT went
    // to is gone, and the id may now name another client's.
    gone = true;
    code = kDbOk;
  } else if (!now.empty() || session.instance.empty()) {
    const std::string sid = std::to_string(session.id);
    // A user may end and see his own sessions; once it is gone the KILL
    // fails with an unknown thread, which is the answer sought.
    mysqlRun(conn.get(), ("KILL CONNECTION " + sid).c_str());
    if (mysqlRun(conn.get(), ("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + sid).c_str())) {
      if (MYSQL_RES* result = mysql_store_result(conn.get())) {
        MYSQL_ROW row = mysql_fetch_row(result);
        gone = row && row[0] && std::strcmp(row[0], "0") == 0;
        mysql_free_result(result);
        code = kDbOk;
      }
    }
  }
  if (mysqlConnectionLost(mysql_errno(conn.get()))) {
    code = kDbConnectionLost;
    pool->connectionFailed(conn);
  } else {
    pool->releaseConnection(conn);
  }
  return gone;
}
