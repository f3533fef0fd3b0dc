// The ODBC back end for Oracle: no schema statement (the account is the
// schema); its kind number 3 tells the servers to use Oracle's date syntax.
#pragma once

#include <memory>
#include <string>

#include "wexdbio/DBIO.h"

class OdbcConnectionPool;

class DBIOOdbcOracle : public DBIO {
 public:
  DBIOOdbcOracle();
  // The name is kept but not used.
  explicit DBIOOdbcOracle(const std::string& schema);
  ~DBIOOdbcOracle() override;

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

 private:
  std::shared_ptr<OdbcConnectionPool> pool_;
  std::string schema_;
};
