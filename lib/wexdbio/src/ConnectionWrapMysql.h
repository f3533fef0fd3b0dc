// The transaction handle of the MySQL back end.
#pragma once

#include <memory>

#include "wexdbio/DBIO.h"

#include "MySqlConnectionPool.h"

// Holds a lent connection. The back end empties it once the connection has
// gone back to the pool (or was found dead), so a stale handle can never
// reach a connection that another caller now holds. A handle dropped while
// it still holds its connection (a transaction never ended) closes that
// connection: the server rolls the open transaction back and the pool gets
// its slot again, where a forgotten handle would otherwise hold it for good.
struct ConnectionWrapMysql : ConnectionWrapBase {
  ~ConnectionWrapMysql() {
    if (!conn_) return;
    if (auto pool = pool_.lock()) pool->discardConnection(conn_);
  }
  std::shared_ptr<st_mysql> conn_;
  std::weak_ptr<MySqlConnectionPool> pool_;
};
