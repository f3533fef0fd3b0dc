// One ODBC connection with one statement handle, its result columns bound
// to text buffers of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sql.h>

class CppODBC {
 public:
  // The SQL type codes the buffers are chosen by.
  enum : int32_t { kLongText = -1, kDecimal = 3, kDate = 9, kBit = -7 };
  // Entry 0 of the column table is unused, so 1023 columns at most; further
  // columns of a wider result are not bound and not reported.
  static const int kMaxColumns = 1023;

  CppODBC();
  virtual ~CppODBC();
  CppODBC(const CppODBC&) = delete;
  CppODBC& operator=(const CppODBC&) = delete;

  bool connect(SQLHENV environment, const std::string& dataSource, const std::string& user,
               const std::string& password);
  // Runs the statement and binds its result; the first row is fetched. This
  // form prints a failure's diagnostic line.
  bool execute(const std::string& statement);
  // As execute, handing back the native error code of a failure instead.
  bool execute(const std::string& statement, int32_t& nativeError);
  // Moves to the next row; false at the end of the data and when the fetch
  // failed (fetchFailed() tells the two apart).
  bool fetchNext();
  // The current row's value of a 1-based column as zero-terminated text;
  // null for a column number beyond the count.
  char* getStrValue(uint32_t column);

  int16_t columnCount() const { return columnCount_; }
  // The driver's row count of the last statement (SQLRowCount: for an
  // UPDATE, the rows it matched in most databases), 0 for a searched UPDATE
  // or DELETE that found none, -1 when the driver cannot tell.
  int64_t rowCount() const { return rowCount_; }
  bool isEndOfData() const { return endOfData_; }
  bool isConnected() const { return connected_; }
  // The last fetch ended in an error rather than at the end of the data.
  bool fetchFailed() const { return fetchFailed_; }
  // The last statement failed for the link (a connection exception, class
  // 08, or a time-out, HYT00/HYT01): the database stopped answering.
  bool linkLost() const { return linkLost_; }
  // For an object that never connected, frees its handles (true); a
  // connected one is left alone (false).
  bool releaseIfUnconnected();

  // Transactions on this connection: with autocommit off the statements
  // run until endTransaction commits or rolls them back.
  bool setAutoCommit(bool on);
  bool endTransaction(bool commit);

 private:
  struct Column {
    int32_t type = 0;
    std::unique_ptr<char[]> buffer;
    int32_t size = 0;       // bytes zero-filled before every fetch
    SQLLEN textLength = 0;  // buffer length given to the driver for text
    SQLLEN indicator = 0;   // length or SQL_NULL_DATA, per column
    bool converted = false; // the buffer already holds this row's text
  };

  bool run(const std::string& statement, int32_t* nativeError);
  bool bindColumns(bool trace);
  bool fetchFirst();
  // Marks the data ended by a failed fetch, prints the diagnostic and closes
  // the cursor; false, for the fetch to return.
  bool endOnFetchError();
  void resetResult();
  // Disconnects a connected handle and frees both handles.
  void freeHandles();
  std::string diagnostic(SQLSMALLINT handleType, SQLHANDLE handle, int32_t* native);

  SQLHDBC dbc_ = SQL_NULL_HDBC;
  SQLHSTMT stmt_ = SQL_NULL_HSTMT;
  int16_t columnCount_ = 0;
  int64_t nativeError_ = 0;
  int64_t rowCount_ = -1;
  std::vector<Column> columns_;  // index 0 unused
  bool connected_ = false;
  bool endOfData_ = true;
  bool fetchFailed_ = false;
  bool linkLost_ = false;
};
