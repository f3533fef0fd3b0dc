// The pool of ODBC connections behind the ODBC back ends.
#pragma once

#include <sql.h>

#include "ConnectionPoolAbstract.h"
#include "CppODBC.h"

class OdbcConnectionPool : public ConnectionPoolAbstract<CppODBC> {
 public:
  // Prepares the ODBC environment (ODBC 2 behaviour).
  OdbcConnectionPool();
  ~OdbcConnectionPool() override;

  // An idle connection, else one made after waiting more than the grow
  // period with nothing given back; never empty.
  Ptr getConnection() override;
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
  // A connection object connected (or not) on the pool's environment.
  Ptr makeConnection();

  SQLHENV env_ = SQL_NULL_HENV;
};
