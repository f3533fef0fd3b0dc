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
  bool beginTransaction(Ptr) override { return false; }
  bool commitTransaction(Ptr) override { return false; }
  bool rollBack(Ptr) override { return false; }

  SQLHENV environment() const { return env_; }

 private:
  // A connection object connected (or not) on the pool's environment.
  Ptr makeConnection();

  SQLHENV env_ = SQL_NULL_HENV;
};
