// The ODBC back end for SQL Server: connects to the data source "SQLDsn",
// which it defines itself when it is missing, switches to the database with
// "use", and converts read values from the "ANSI" code page to UTF-8.
#pragma once

#include <memory>
#include <string>

#include "wexdbio/DBIO.h"

class OdbcConnectionPool;

class DBIOOdbcSQL : public DBIO {
 public:
  DBIOOdbcSQL();
  explicit DBIOOdbcSQL(const std::string& schema);
  ~DBIOOdbcSQL() override;

  bool initConnectionPool(const std::string& host, const std::string& user,
                          const std::string& password, const std::string& database,
                          const uint64_t& poolSize, const uint64_t& port) override;
  void close() override;
  Rows selectData(const std::string& statement, int32_t& code) override;
  Rows selectData(const std::string& statement) override;
  Row selectDataRow(const std::string& statement) override;
  bool insertData(const std::string& statement, int32_t& code) override;
  bool insertData(const std::string& statement) override;
  bool deleteData(const std::string& statement) override;
  bool updateData(const std::string& statement) override;
  bool updateData(const std::string& statement, int64_t& affected) override;
  bool execData(const std::string& statement, ConnPtr conn, int32_t& code) override;
  ConnPtr connection() override;
  void releaseConnection(ConnPtr conn) override;
  void checkDbConnections() override;
  bool beginTransaction(ConnPtr conn) override;
  bool commitTransaction(ConnPtr conn) override;
  bool rollBack(ConnPtr conn) override;

  // Defines the data source "SQLDsn" for the driver registered as
  // "SQL Server", in the driver manager's system odbc.ini ($ODBCSYSINI or
  // /etc). 0 when it was written, already exists, or no such driver is
  // registered (nothing written); -2 when it could not be written.
  int32_t MakeSQLServerODBCDSN(const std::string& server, const std::string& database,
                               const std::string& user);

  std::string schemaStatement() const;

 private:
  std::shared_ptr<OdbcConnectionPool> pool_;
  std::string schema_;
};
