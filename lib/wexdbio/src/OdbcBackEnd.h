// The steps the four ODBC back ends share; they differ only in their
// dialect: schema statement, native codes of a missing table, and whether
// values are converted from the "ANSI" code page.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "OdbcConnectionPool.h"
#include "wexdbio/DBIO.h"

namespace wexdbio {

struct OdbcDialect {
  const char* schemaFormat;  // "%s" stands for the schema; null: no statement
  std::vector<int32_t> missingTableCodes;
  bool valuesFromCodePage;
};

const OdbcDialect& dmDialect();
const OdbcDialect& kingbaseDialect();
const OdbcDialect& oracleDialect();
const OdbcDialect& sqlServerDialect();

// The schema statement for a schema; empty when the name is not a plain
// identifier (it would otherwise go into the SQL text unquoted).
std::string formatSchemaStatement(const char* format, const std::string& schema);
// Result code of a failed statement from its native error code: 4 or 5.
int32_t odbcFailureCode(const OdbcDialect& dialect, int32_t native);

using OdbcPoolPtr = std::shared_ptr<OdbcConnectionPool>;

bool odbcInitPool(OdbcPoolPtr& slot, const std::string& dataSource, const std::string& user,
                  const std::string& password, const std::string& database, uint64_t poolSize,
                  uint64_t port);
void odbcClose(OdbcPoolPtr& slot);
// print: whether the query's failure prints its diagnostic line.
DBIO::Rows odbcSelect(const OdbcPoolPtr& pool, const OdbcDialect& dialect, const std::string& schema,
                      const std::string& statement, int32_t& code, bool print);
// print: whether a failure prints its diagnostic line (its code is then
// kDbStatementFailed, not the native one's); affected (when given) gets the
// statement's row count, -1 when it failed.
bool odbcStatement(const OdbcPoolPtr& pool, const OdbcDialect& dialect, const std::string& schema,
                   const std::string& statement, int32_t& code, bool print, int64_t* affected = nullptr);
void odbcCheck(const OdbcPoolPtr& pool);

// Transactions: a connected connection of the pool held by the caller
// (null when there is none), statements on it after the dialect's schema
// statement, and its end, which turns autocommit back on and gives it back.
// A held connection let go without an end is rolled back.
DBIO::ConnPtr odbcConnection(const OdbcPoolPtr& pool);
bool odbcExec(const DBIO::ConnPtr& conn, const OdbcDialect& dialect, const std::string& schema,
              const std::string& statement, int32_t& code);
void odbcRelease(const DBIO::ConnPtr& conn);
// code: kDbNoConnection without a held connection, kDbConnectionLost when
// the link was lost or timed out, kDbStatementFailed when it was refused.
bool odbcBegin(const DBIO::ConnPtr& conn, int32_t& code);
bool odbcEnd(const DBIO::ConnPtr& conn, bool commit, int32_t& code);
// For callers that need no code.
bool odbcBegin(const DBIO::ConnPtr& conn);
bool odbcEnd(const DBIO::ConnPtr& conn, bool commit);

}  // namespace wexdbio
