// The pool base shared by the MySQL and ODBC pools: a bounded ring of idle
// connections, oldest first, under one mutex, and what the pool knows of
// its database's health (PoolHealth.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/circular_buffer.hpp>

#include "PoolHealth.h"

template <typename T>
class ConnectionPoolAbstract {
 public:
  using Ptr = std::shared_ptr<T>;

  ConnectionPoolAbstract() : idle_(0) {}
  virtual ~ConnectionPoolAbstract() = default;
  ConnectionPoolAbstract(const ConnectionPoolAbstract&) = delete;
  ConnectionPoolAbstract& operator=(const ConnectionPoolAbstract&) = delete;

  virtual Ptr getConnection() = 0;
  virtual bool initConnection() = 0;
  virtual Ptr createConnection() = 0;

  // A connection given back becomes the newest idle one; in a full ring it
  // pushes out the oldest, which is dropped.
  virtual void releaseConnection(Ptr conn) {
    if (!conn) return;
    lastReleased() = conn.get();
    Ptr pushedOut;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      health_.moved(wexdbio::PoolHealth::Clock::now());
      if (idle_.capacity() > 0) pushedOut = pushIdleLocked(std::move(conn));
      else dropPushedOut(conn);
      if (waiting_ == 0) return;
    }
    available_.notify_one();
  }

  virtual void checkConnections() = 0;
  virtual void close() = 0;
  virtual bool beginTransaction(Ptr conn) = 0;
  virtual bool commitTransaction(Ptr conn) = 0;
  virtual bool rollBack(Ptr conn) = 0;

  void setConnectionSettings(const std::string& host, const uint64_t& port, const std::string& user,
                             const std::string& password, const std::string& database,
                             const uint64_t& poolSize) {
    host_ = host;
    port_ = port;
    user_ = user;
    password_ = password;
    database_ = database;
    if (poolSize != 0) maximum_ = poolSize;
    std::lock_guard<std::mutex> lock(mutex_);
    health_.setName(database.empty() ? host : database);
  }

  uint64_t maximum() const { return maximum_; }
  uint64_t openCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  std::size_t idleCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }
  // Whether the breaker is open: the database stopped answering and the
  // pool lends nothing but a probe's fresh connection.
  bool down() {
    std::lock_guard<std::mutex> lock(mutex_);
    return health_.open();
  }

 protected:
  // The connection this thread gave back last. A thread that gets the same
  // connection again finds its socket's wake-ups and buffers on its own CPU;
  // handing connections round robin costs a busy pool a fifth of its rate.
  static const T*& lastReleased() {
    thread_local const T* last = nullptr;
    return last;
  }
  // Takes this thread's last connection out of the ring if it is idle, else
  // the oldest entry. With the mutex held; the ring must not be empty.
  Ptr takeIdle() {
    const T* mine = lastReleased();
    if (mine) {
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->get() == mine) {
          Ptr conn = std::move(*it);
          idle_.erase(it);
          return conn;
        }
      }
    }
    Ptr conn = std::move(idle_.front());
    idle_.pop_front();
    return conn;
  }

  // With the mutex held: a statement lost its connection, so the breaker
  // opens and every waiting caller is told (they fail at once).
  void tripLocked() {
    if (health_.trip(wexdbio::PoolHealth::Clock::now()) && waiting_ > 0) available_.notify_all();
  }

  // Called with the mutex held for a connection that leaves the pool for
  // good because the ring had no room for it.
  virtual void dropPushedOut(const Ptr&) {}

  // With the mutex held and a ring of some capacity: the connection becomes
  // the newest idle one; a full ring pushes out its oldest entry, which is
  // returned (empty when nothing went). The caller lets go of it after
  // unlocking, so that closing it does not hold up the pool.
  Ptr pushIdleLocked(Ptr conn) {
    Ptr pushedOut;
    if (idle_.full()) {
      pushedOut = std::move(idle_.front());
      idle_.pop_front();
      if (pushedOut) dropPushedOut(pushedOut);
    }
    idle_.push_back(std::move(conn));
    return pushedOut;
  }

  // Storage for the whole capacity is taken once: a ring that grew and shrank
  // with its use would allocate under the mutex on the busiest path.
  boost::circular_buffer<Ptr> idle_;
  uint64_t maximum_ = 1;
  uint64_t count_ = 0;
  std::mutex mutex_;
  std::condition_variable available_;
  uint64_t waiting_ = 0;  // callers blocked on available_ (under the mutex)
  wexdbio::PoolHealth health_;  // under the mutex
  std::string host_;
  std::string user_;
  std::string password_;
  std::string database_;
  uint64_t port_ = 0;
};
