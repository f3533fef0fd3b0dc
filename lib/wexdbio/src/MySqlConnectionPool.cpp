#include "MySqlConnectionPool.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <mysql.h>

#include "DbPeriods.h"
#include "MySqlSession.h"
#include "wexdbio/DBIO.h"

using wexdbio::mysqlRun;

namespace {

// A session left without a database would read and write whatever the
// account defaults to, so the name must also be usable in "USE name;".
bool usableDatabaseName(const std::string& name) { return DBIO::isPlainIdentifier(name); }

// Closes a connection; it also carries the server instance the connection
// was opened on, read once at its connect.
struct Closer {
  std::string instance;
  void operator()(MYSQL* c) const { mysql_close(c); }
};

}  // namespace

MySqlConnectionPool::~MySqlConnectionPool() = default;

bool MySqlConnectionPool::initConnection() {
  std::cout << "MySqlConnectionPool::initConnection" << std::endl;
  if (!usableDatabaseName(database_)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.set_capacity(maximum_);
  return true;
}

MySqlConnectionPool::Ptr MySqlConnectionPool::openConnection() {
  MYSQL* raw = mysql_init(nullptr);
  if (!raw) return Ptr();
  Ptr conn(raw, Closer());
  // Connects run while callers wait for the connection; a server that does
  // not answer must not hold them for the system's TCP time-out.
  unsigned int connectTimeout = 5;
  mysql_options(raw, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
  // Nor may a statement: a host that stops answering (a partition, a hung
  // server) fails it after the time-out, and the session is then dropped.
  unsigned int readTimeout = static_cast<unsigned int>(wexdbio::statementReadTimeout().count());
  unsigned int writeTimeout = static_cast<unsigned int>(wexdbio::statementWriteTimeout().count());
  mysql_options(raw, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
  mysql_options(raw, MYSQL_OPT_WRITE_TIMEOUT, &writeTimeout);
  // CLIENT_FOUND_ROWS: an UPDATE reports the rows it matched, so a claim
  // whose row already holds the values still tells that it found it.
  if (!mysql_real_connect(raw, host_.c_str(), user_.c_str(), password_.c_str(), database_.c_str(),
                          static_cast<unsigned int>(port_), nullptr, CLIENT_FOUND_ROWS))
    return Ptr();
  // The schema is utf8mb4; a three-byte session character set would refuse
  // (or mangle) every four-byte character, an emoji in a name or a message.
  if (mysql_set_character_set(raw, "utf8mb4") != 0) return Ptr();
  // Autocommit and the sql_mode are set for this session only: a global
  // init_connect would need a privileged account and would change every other
  // client of the server. NO_BACKSLASH_ESCAPES makes doubling quotes a
  // complete escape of a text literal.
  const std::string statements[] = {
      "SET SESSION TRANSACTION ISOLATION LEVEL READ COMMITTED;",
      "USE " + database_ + ";",
      "SET AUTOCOMMIT=1;",
      "SET SESSION sql_mode=CONCAT_WS(',',NULLIF(@@SESSION.sql_mode,''),'NO_BACKSLASH_ESCAPES');",
  };
  for (const auto& statement : statements)
    if (!mysqlRun(raw, statement)) return Ptr();
  std::get_deleter<Closer>(conn)->instance = readInstance(raw);
  return conn;
}

MySqlConnectionPool::Ptr MySqlConnectionPool::createConnection() {
  Ptr conn = openConnection();
  if (!conn) return conn;
  Ptr pushedOut;  // closed once the mutex is let go
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
    if (idle_.capacity() > 0) pushedOut = pushIdleLocked(conn);
  }
  return conn;
}

MySqlConnectionPool::Ptr MySqlConnectionPool::getConnection() {
  using Clock = wexdbio::PoolHealth::Clock;
  std::unique_lock<std::mutex> lock(mutex_);
  const auto deadline = Clock::now() + wexdbio::mysqlPoolWaitLimit();
  for (;;) {
    const auto now = Clock::now();
    if (health_.open()) return probe(lock);
    while (!idle_.empty()) {
      Ptr conn = takeIdle();
      if (!conn) continue;
      health_.moved(now);
      return conn;
    }
    // Open a new connection only while fewer than the maximum are open. The
    // slot is taken before connecting so that the connect itself runs
    // without the mutex and no other caller can take the same slot.
    if (count_ < maximum_) {
      ++count_;
      health_.moved(now);
      lock.unlock();
      Ptr conn = openConnection();
      lock.lock();
      if (conn) return conn;
      --count_;
      if (waiting_ > 0) available_.notify_one();
      if (idle_.empty()) return Ptr();
      continue;
    }
    // Every connection is out: wait for one while the pool moves, never
    // past the point where it counts as stalled.
    if (health_.stalled(now) || now >= deadline) return Ptr();
    ++waiting_;
    available_.wait_until(lock, std::min(deadline, health_.stallDue()), [this] {
      return !idle_.empty() || count_ < maximum_ || health_.open();
    });
    --waiting_;
  }
}

MySqlConnectionPool::Ptr MySqlConnectionPool::probe(std::unique_lock<std::mutex>& lock) {
  using Clock = wexdbio::PoolHealth::Clock;
  // The probe needs a free slot; the connections still out come back or
  // fail by their time-outs.
  if (count_ >= maximum_ || !health_.takeProbe(Clock::now())) return Ptr();
  ++count_;
  lock.unlock();
  Ptr conn = openConnection();
  lock.lock();
  health_.probed(static_cast<bool>(conn), Clock::now());
  if (conn) {
    if (waiting_ > 0) available_.notify_all();
    return conn;
  }
  --count_;
  return Ptr();
}

void MySqlConnectionPool::checkConnections() {
  using Clock = wexdbio::PoolHealth::Clock;
  // Each idle connection is taken out and pinged without the mutex: a
  // database that hangs answers no ping before the read time-out, and the
  // pool must go on lending (or failing) meanwhile. A pool that is down has
  // nothing worth a ping.
  std::unique_lock<std::mutex> lock(mutex_);
  bool freed = false;
  for (std::size_t n = idle_.size(); n > 0 && !idle_.empty() && !health_.open(); --n) {
    Ptr conn = std::move(idle_.front());
    idle_.pop_front();
    if (!conn) continue;
    bool alive = wexdbio::mysqlLooksAlive(conn.get());
    bool lost = false;
    if (alive) {
      lock.unlock();
      alive = mysql_ping(conn.get()) == 0;
      lost = !alive && wexdbio::mysqlConnectionLost(mysql_errno(conn.get()));
      lock.lock();
    }
    health_.moved(Clock::now());
    if (alive) {
      // There is room: this one was counted all along.
      idle_.push_back(std::move(conn));
      continue;
    }
    --count_;
    freed = true;
    if (lost) tripLocked();
  }
  if (freed && waiting_ > 0) available_.notify_all();
}

void MySqlConnectionPool::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.clear();
}

void MySqlConnectionPool::discardConnection(Ptr conn) { drop(conn, false); }

void MySqlConnectionPool::connectionFailed(Ptr conn) { drop(conn, true); }

void MySqlConnectionPool::drop(const Ptr& conn, bool failed) {
  if (!conn) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (count_ > 0) --count_;
    health_.moved(wexdbio::PoolHealth::Clock::now());
    if (failed) tripLocked();
    if (waiting_ == 0) return;
  }
  available_.notify_one();
}

void MySqlConnectionPool::dropPushedOut(const Ptr&) {
  if (count_ > 0) --count_;
}

bool MySqlConnectionPool::beginTransaction(Ptr conn) {
  if (!conn) return false;
  return mysqlRun(conn.get(), "SET AUTOCOMMIT=0;") && mysqlRun(conn.get(), "START TRANSACTION;");
}

bool MySqlConnectionPool::commitTransaction(Ptr conn) { return endTransaction(conn, "COMMIT;"); }

bool MySqlConnectionPool::commitTransaction(Ptr conn, int32_t& code) {
  code = kDbConnectionLost;
  if (!conn) return false;
  if (mysqlRun(conn.get(), "COMMIT;")) {
    code = kDbOk;
    mysqlRun(conn.get(), "SET AUTOCOMMIT=1;");
    releaseConnection(conn);
    return true;
  }
  if (wexdbio::mysqlConnectionLost(mysql_errno(conn.get()))) {
    connectionFailed(conn);
    return false;
  }
  // The server answered: the transaction is not kept. What a refused COMMIT
  // left open is rolled back before the session serves anyone else.
  code = kDbStatementFailed;
  mysqlRun(conn.get(), "ROLLBACK;");
  mysqlRun(conn.get(), "SET AUTOCOMMIT=1;");
  if (wexdbio::mysqlConnectionLost(mysql_errno(conn.get()))) connectionFailed(conn);
  else releaseConnection(conn);
  return false;
}

std::string MySqlConnectionPool::instanceOf(const Ptr& conn) {
  const Closer* closer = conn ? std::get_deleter<Closer>(conn) : nullptr;
  return closer ? closer->instance : std::string();
}

std::string MySqlConnectionPool::readInstance(st_mysql* conn) {
  if (!mysqlRun(conn,
                "SELECT @@server_id, UNIX_TIMESTAMP() - VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                "WHERE VARIABLE_NAME = 'UPTIME'"))
    return std::string();
  std::string instance;
  if (MYSQL_RES* result = mysql_store_result(conn)) {
    MYSQL_ROW row = mysql_fetch_row(result);
    if (row && row[0] && row[1]) instance = std::string(row[0]) + ":" + row[1];
    mysql_free_result(result);
  }
  wexdbio::mysqlDrainResults(conn);
  return instance;
}

bool MySqlConnectionPool::sameInstance(const std::string& a, const std::string& b) {
  const auto ca = a.find(':');
  const auto cb = b.find(':');
  if (ca == std::string::npos || cb == std::string::npos) return a == b;
  if (a.compare(0, ca, b, 0, cb) != 0) return false;
  const long long sa = std::atoll(a.c_str() + ca + 1);
  const long long sb = std::atoll(b.c_str() + cb + 1);
  return sa - sb <= 1 && sb - sa <= 1;
}

bool MySqlConnectionPool::rollBack(Ptr conn) { return endTransaction(conn, "ROLLBACK;"); }

bool MySqlConnectionPool::endTransaction(Ptr conn, const char* statement) {
  if (!conn) return false;
  const bool ended = mysqlRun(conn.get(), statement);
  // The outcome is the statement's: a COMMIT that went through stays a
  // commit when switching autocommit back fails (the next user of the
  // session switches it, see prepare in DBIOMysql).
  if (ended) mysqlRun(conn.get(), "SET AUTOCOMMIT=1;");
  if (wexdbio::mysqlConnectionLost(mysql_errno(conn.get()))) connectionFailed(conn);
  else releaseConnection(conn);
  return ended;
}
