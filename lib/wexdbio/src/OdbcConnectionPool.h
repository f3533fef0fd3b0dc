// The pool of ODBC connections behind the ODBC back ends.
#pragma once

#include <mutex>

#include <sql.h>

#include "ConnectionPoolAbstract.h"
#include "CppODBC.h"

class OdbcConnectionPool : public ConnectionPoolAbstract<CppODBC> {
 public:
  // Prepares the ODBC environment (ODBC 2 behaviour).
  OdbcConnectionPool();
  ~OdbcConnectionPool() override;

  // An idle connection, else one made after waiting more than the grow
  // period with nothing given back. Empty at once while the pool is down or
  // stalled (PoolHealth.h); a pool that is down lends a probe's fresh
  // connection.
  Ptr getConnection() override;
  // A lent connection whose statement lost its link: it is dropped, and the
  // pool is down until a probe connects.
  void connectionFailed(const Ptr& conn);
  // Opens `maximum` connections; those that fail to connect still count as
  // made and are replaced by the check.
  bool initConnection() override;
  Ptr createConnection() override;
  void checkConnections() override;
  void close() override;
  // Autocommit off on the connection; the end of the transaction turns it
  // back on and gives the connection back to the pool.
  bool beginTransaction(Ptr conn) override;
  bool commitTransaction(Ptr conn) override;
  bool rollBack(Ptr conn) override;

  SQLHENV environment() const { return env_; }

 private:
  bool endTransaction(const Ptr& conn, bool commit);
  Ptr probe(std::unique_lock<std::mutex>& lock);
  // A connection object connected (or not) on the pool's environment.
  Ptr makeConnection();

  SQLHENV env_ = SQL_NULL_HENV;
};
