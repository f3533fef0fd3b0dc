// The MySQL and MariaDB back end (MariaDB Connector/C).
#pragma once

#include <memory>

#include "wexdbio/DBIO.h"

class MySqlConnectionPool;

class DBIOMysql : public DBIO {
 public:
  DBIOMysql();
  ~DBIOMysql() override;

  // Connections are opened on first demand, so an unreachable server still
  // gives true; false when the settings cannot be used at all (a database
  // name that is not a plain identifier).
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
  bool commitTransaction(ConnPtr conn, int32_t& code) override;
  bool rollBack(ConnPtr conn) override;
  Session session(ConnPtr conn) override;
  bool sessionEnded(const Session& session, int32_t& code) override;
  bool settles() const override { return true; }

 private:
  bool exec(const std::string& statement, const ConnPtr& conn, int32_t& code);

  std::shared_ptr<MySqlConnectionPool> pool_;
};
