#include "OdbcConnectionPool.h"

#include <algorithm>
#include <iostream>

#include <sqlext.h>

#include "DbPeriods.h"

OdbcConnectionPool::OdbcConnectionPool() {
  if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env_) != SQL_SUCCESS) {
    std::cout << "Error AllocHandle" << std::endl;
    env_ = SQL_NULL_HENV;
    return;
  }
  const SQLRETURN rc =
      SQLSetEnvAttr(env_, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC2), 0);
  if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO) {
    std::cout << "Error SetEnv" << std::endl;
    SQLFreeHandle(SQL_HANDLE_ENV, env_);
    env_ = SQL_NULL_HENV;
  }
}

OdbcConnectionPool::~OdbcConnectionPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.clear();
  }
  // Connections still lent out keep their handles; the environment can only
  // go once none is left, and the driver manager refuses it otherwise.
  if (env_ != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

bool OdbcConnectionPool::initConnection() {
  std::cout << "OdbcConnectionPool::initConnection" << std::endl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.set_capacity(maximum_);
    while (!idle_.full()) idle_.push_back(Ptr());
  }
  for (uint64_t i = 0; i < maximum_; ++i)
    if (!createConnection()) return false;
  return true;
}

OdbcConnectionPool::Ptr OdbcConnectionPool::makeConnection() {
  std::cout << "OdbcConnectionPool::createConnection" << std::endl;
  Ptr conn = std::make_shared<CppODBC>();
  conn->connect(env_, host_, user_, password_);
  return conn;
}

OdbcConnectionPool::Ptr OdbcConnectionPool::createConnection() {
  Ptr conn = makeConnection();
  // A new connection joins the idle ring as one given back would.
  releaseConnection(conn);
  return conn;
}

OdbcConnectionPool::Ptr OdbcConnectionPool::getConnection() {
  using Clock = std::chrono::steady_clock;
  auto noted = Clock::now();
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const auto now = Clock::now();
    if (health_.open()) return probe(lock);
    if (!idle_.empty()) {
      Ptr conn = std::move(idle_.front());
      idle_.pop_front();
      health_.moved(now);
      if (conn) return conn;
      // An empty entry is never handed out; a new connection takes its
      // place. Connecting runs without the mutex.
      lock.unlock();
      createConnection();
      lock.lock();
      continue;
    }
    // Every connection is out: a pool that has stopped moving lends
    // nothing, nor grows.
    if (health_.stalled(now)) return Ptr();
    const auto growAfter = wexdbio::odbcPoolGrowAfter();
    if (now - noted > growAfter) {
      lock.unlock();
      createConnection();
      lock.lock();
      noted = Clock::now();
      continue;
    }
    ++waiting_;
    available_.wait_until(lock, std::min(noted + growAfter + std::chrono::milliseconds(1), health_.stallDue()),
                          [this] { return !idle_.empty() || health_.open(); });
    --waiting_;
  }
}

OdbcConnectionPool::Ptr OdbcConnectionPool::probe(std::unique_lock<std::mutex>& lock) {
  using Clock = std::chrono::steady_clock;
  if (!health_.takeProbe(Clock::now())) return Ptr();
  lock.unlock();
  Ptr conn = makeConnection();
  const bool connected = conn->isConnected();
  lock.lock();
  health_.probed(connected, Clock::now());
  if (!connected) return Ptr();
  if (waiting_ > 0) available_.notify_all();
  return conn;
}

void OdbcConnectionPool::connectionFailed(const Ptr& conn) {
  if (!conn) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    health_.moved(std::chrono::steady_clock::now());
    tripLocked();
    // The lost connection goes for good; an empty entry keeps its place, to
    // be connected anew once the database answers.
    if (idle_.capacity() > 0 && !idle_.full()) idle_.push_back(Ptr());
    if (waiting_ == 0) return;
  }
  available_.notify_one();
}

void OdbcConnectionPool::checkConnections() {
  std::vector<Ptr> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = idle_.size();
    for (size_t i = 0; i < n; ++i) {
      Ptr conn = std::move(idle_.front());
      idle_.pop_front();
      if (conn && conn->isConnected()) {
        idle_.push_back(std::move(conn));
        continue;
      }
      if (conn) conn->releaseIfUnconnected();
      gone.push_back(std::move(conn));
    }
  }
  const size_t removed = gone.size();
  gone.clear();
  for (size_t i = 0; i < removed; ++i) createConnection();
}

void OdbcConnectionPool::close() {
  boost::circular_buffer<Ptr> old(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& conn : idle_)
      if (conn) conn->releaseIfUnconnected();
    old.swap(idle_);
    idle_.set_capacity(old.capacity());
  }
  // The idle connection objects are destroyed here, outside the lock.
}

bool OdbcConnectionPool::beginTransaction(Ptr conn) { return conn && conn->setAutoCommit(false); }

bool OdbcConnectionPool::commitTransaction(Ptr conn) { return endTransaction(conn, true); }

bool OdbcConnectionPool::rollBack(Ptr conn) { return endTransaction(conn, false); }

bool OdbcConnectionPool::endTransaction(const Ptr& conn, bool commit) {
  if (!conn) return false;
  // Nothing more is sent on a link a statement lost: a COMMIT on it would
  // wait for the time-out again.
  if (conn->linkLost()) {
    connectionFailed(conn);
    return false;
  }
  const bool ended = conn->endTransaction(commit);
  // A connection left in a transaction must not serve autocommit callers:
  // a new one takes its place.
  const bool restored = conn->setAutoCommit(true);
  if (restored) releaseConnection(conn);
  else createConnection();
  return ended && restored;
}
