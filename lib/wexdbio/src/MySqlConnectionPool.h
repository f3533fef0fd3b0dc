// The pool of MariaDB Connector/C connections behind DBIOMysql.
#pragma once

#include <mutex>
#include <cstdint>
#include <string>

#include "ConnectionPoolAbstract.h"

struct st_mysql;

class MySqlConnectionPool : public ConnectionPoolAbstract<st_mysql> {
 public:
  MySqlConnectionPool() = default;
  ~MySqlConnectionPool() override;

  // A connection to lend: an idle one, else a new one while fewer than the
  // maximum are open, else one given back within the wait limit. Empty when
  // none can be had, and at once while the pool is down or stalled
  // (PoolHealth.h); a pool that is down lends a probe's fresh connection.
  Ptr getConnection() override;
  bool initConnection() override;
  // Opens one connection and adds it to the idle ring (counted).
  Ptr createConnection() override;
  void checkConnections() override;
  void close() override;
  bool beginTransaction(Ptr conn) override;
  bool commitTransaction(Ptr conn) override;
  // code: kDbStatementFailed when the server refused the COMMIT (it is then
  // rolled back), kDbConnectionLost when its answer was lost.
  bool commitTransaction(Ptr conn, int32_t& code);
  bool rollBack(Ptr conn) override;

  // A lent connection found dead before use (its server closed it): it is
  // closed and no longer counted.
  void discardConnection(Ptr conn);
  // A lent connection whose statement lost it (or outlasted its time-out):
  // as discardConnection, and the pool is down until a probe connects.
  void connectionFailed(Ptr conn);

 // The server instance a connection was opened on ("server_id:start",
  // empty when it could not be read), and the one a session sees now.
  static std::string instanceOf(const Ptr& conn);
  static std::string readInstance(st_mysql* conn);
  // Whether two instances are the same server run: its start time is read
  // as now less its uptime, which may differ by a second between reads.
  static bool sameInstance(const std::string& a, const std::string& b);

 protected:
  void dropPushedOut(const Ptr& conn) override;

 private:
  // Connects and sets the session up; empty on any failure. No lock held.
  Ptr openConnection();
  // With the pool down: a fresh connection when this caller is the one to
  // probe and it connects (the pool is then up again), else empty at once.
  Ptr probe(std::unique_lock<std::mutex>& lock);
  void drop(const Ptr& conn, bool failed);
  // Commits or rolls back (statement), switches autocommit back on and gives
  // the connection back to the pool in every case.
  bool endTransaction(Ptr conn, const char* statement);
};
