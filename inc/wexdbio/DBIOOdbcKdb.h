// The ODBC back end for KingbaseES: the schema goes first in the search path.
#pragma once

#include "wexdbio/DBIOOdbc.h"

class DBIOOdbcKdb : public DBIOOdbc {
 public:
  DBIOOdbcKdb();
  explicit DBIOOdbcKdb(const std::string& schema);
  ~DBIOOdbcKdb() override;
};
