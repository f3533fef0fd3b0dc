// The ODBC back end for DM databases, and the base of the KingbaseES one.
// Before each statement it runs a schema statement on the same connection so
// that unqualified table names resolve in the tenant's schema.
#pragma once

#include <memory>
#include <string>

#include "wexdbio/DBIO.h"

class OdbcConnectionPool;
namespace wexdbio {
struct OdbcDialect;
}

class DBIOOdbc : public DBIO {
 public:
  DBIOOdbc();
  // The schema must be a plain identifier ([A-Za-z0-9_]+); with any other
  // name the schema statement is not sent and every statement fails with 6.
  explicit DBIOOdbc(const std::string& schema);
  ~DBIOOdbc() override;

  // Opens `poolSize` connections to the data source named by host; an
  // unreachable data source still gives true (the check retries).
  bool initConnectionPool(const std::string& host, const std::string& user,
                          const std::string& password, const std::string& database,
                          const uint64_t& poolSize, const uint64_t& port) override;
  // Drops the pool; the health check keeps running (without a pool it does
  // nothing) until stopCheckConnection.
  void close() override;
  Rows selectData(const std::string& statement, int32_t& code) override;
  Rows selectData(const std::string& statement) override;
  // Not offered by the ODBC kinds: an empty row, nothing run.
  Row selectDataRow(const std::string& statement) override;
  bool insertData(const std::string& statement, int32_t& code) override;
  bool insertData(const std::string& statement) override;
  bool deleteData(const std::string& statement) override;
  bool updateData(const std::string& statement) override;
  bool updateData(const std::string& statement, int64_t& affected) override;
  // Transactions on one connection of the pool (autocommit off, then
  // SQLEndTran); the handle goes back to the pool at the commit or the
  // rollback, or when it is let go unended (rolled back first).
  bool execData(const std::string& statement, ConnPtr conn, int32_t& code) override;
  ConnPtr connection() override;
  void releaseConnection(ConnPtr conn) override;
  void checkDbConnections() override;
  bool beginTransaction(ConnPtr conn) override;
  bool commitTransaction(ConnPtr conn) override;
  bool rollBack(ConnPtr conn) override;

  // The schema statement sent before each statement; empty when the schema
  // name is not a plain identifier.
  std::string schemaStatement() const;

 protected:
  // For the kinds that differ only in their schema statement.
  DBIOOdbc(const std::string& schema, const wexdbio::OdbcDialect& dialect);

  std::shared_ptr<OdbcConnectionPool> pool_;
  std::string schema_;

 private:
  const wexdbio::OdbcDialect* dialect_;
};
