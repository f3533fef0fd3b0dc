#include "CppODBC.h"

#include <cstdio>
#include <cstring>
#include <iostream>

#include <sqlext.h>
#include <sqlucode.h>

#include "DbPeriods.h"
#include "wexutils/Utils.h"

namespace {

using TorvikServer::WexUtils::Utils;

bool ok(SQLRETURN rc) { return rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO; }

// Buffers of "any other" columns are sized by what the driver reports; a
// driver that reports nothing useful, or gigabytes for a large-object column,
// must neither cut every value to nothing nor exhaust memory.
const SQLLEN kUnknownLength = 255;
const SQLLEN kLargestBuffer = 1 << 20;

std::u16string wide(const std::string& utf8) { return Utils::instance().utf8toWStr(utf8); }

SQLWCHAR* w(std::u16string& text) { return reinterpret_cast<SQLWCHAR*>(&text[0]); }

}  // namespace

CppODBC::CppODBC() = default;

CppODBC::~CppODBC() { freeHandles(); }

std::string CppODBC::diagnostic(SQLSMALLINT handleType, SQLHANDLE handle, int32_t* native) {
  SQLWCHAR state[6] = {0};
  SQLWCHAR message[257] = {0};
  SQLINTEGER code = 0;
  SQLSMALLINT length = 0;
  const SQLRETURN rc = SQLGetDiagRecW(handleType, handle, 1, state, &code, message, 256, &length);
  if (!ok(rc)) {
    if (native) *native = 0;
    return std::string();
  }
  if (native) *native = static_cast<int32_t>(code);
  nativeError_ = code;
  if (handleType == SQL_HANDLE_STMT) {
    const auto is = [&state](const char* s) {
      for (int i = 0; i < 5; ++i)
        if (state[i] != static_cast<SQLWCHAR>(s[i])) return false;
      return true;
    };
    linkLost_ = (state[0] == '0' && state[1] == '8') || is("HYT00") || is("HYT01");
  }
  std::u16string text;
  for (int i = 0; i < 256 && message[i]; ++i) text.push_back(static_cast<char16_t>(message[i]));
  return Utils::instance().wstrToUtf8(text);
}

bool CppODBC::connect(SQLHENV environment, const std::string& dataSource, const std::string& user,
                      const std::string& password) {
  if (dataSource.empty()) return false;
  SQLHDBC dbc = SQL_NULL_HDBC;
  SQLRETURN rc = SQLAllocHandle(SQL_HANDLE_DBC, environment, &dbc);
  if (!ok(rc)) {
    std::cout << "Error AllocHDB " << rc << std::endl;
    return false;
  }
  rc = SQLSetConnectAttrW(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(5), 0);
  if (!ok(rc)) {
    std::printf("Error SQLSetConnectAttr %d\n", static_cast<int>(rc));
    std::fflush(stdout);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return false;
  }
  // A host that stops answering fails a request after the time-out; a
  // driver that knows no such attribute keeps its own.
  const auto readSeconds = static_cast<SQLULEN>(wexdbio::statementReadTimeout().count());
  SQLSetConnectAttrW(dbc, SQL_ATTR_CONNECTION_TIMEOUT, reinterpret_cast<SQLPOINTER>(readSeconds), 0);
  std::u16string dsn = wide(dataSource), uid = wide(user), pwd = wide(password);
  rc = SQLConnectW(dbc, w(dsn), SQL_NTS, w(uid), SQL_NTS, w(pwd), SQL_NTS);
  if (ok(rc)) {
    std::printf("Connected !\n");
    std::fflush(stdout);
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    rc = SQLAllocHandle(SQL_HANDLE_STMT, dbc, &stmt);
    if (ok(rc)) {
      SQLSetStmtAttrW(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(readSeconds), 0);
      dbc_ = dbc;
      stmt_ = stmt;
      connected_ = true;
      return true;
    }
    const std::string text = diagnostic(SQL_HANDLE_DBC, dbc, nullptr);
    std::printf("%s (%ld)\n", text.c_str(), static_cast<long>(nativeError_));
    std::fflush(stdout);
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return false;
  }
  // The connect's message is kept, not printed (it may name the account).
  diagnostic(SQL_HANDLE_DBC, dbc, nullptr);
  SQLFreeHandle(SQL_HANDLE_DBC, dbc);
  return false;
}

void CppODBC::resetResult() {
  if (stmt_ != SQL_NULL_HSTMT) {
    // Buffers are unbound before they are freed: the driver must never
    // write into memory that is gone.
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeStmt(stmt_, SQL_UNBIND);
  }
  columns_.clear();
  columnCount_ = 0;
}

bool CppODBC::execute(const std::string& statement) { return run(statement, nullptr); }

bool CppODBC::execute(const std::string& statement, int32_t& nativeError) {
  return run(statement, &nativeError);
}

bool CppODBC::run(const std::string& statement, int32_t* nativeError) {
  if (statement.empty()) return false;
  endOfData_ = true;
  fetchFailed_ = false;
  linkLost_ = false;
  resetResult();
  std::cout << "SQL=" << statement << std::endl;

  std::u16string text = wide(statement);
  SQLRETURN rc = SQLExecDirectW(stmt_, text.empty() ? nullptr : w(text), SQL_NTS);
  // SQL_NO_DATA: a searched UPDATE or DELETE that touched no row, which is
  // success (as it is under ODBC 2).
  rowCount_ = -1;
  if (!ok(rc) && rc != SQL_NO_DATA) {
    int32_t native = 0;
    const std::string message = diagnostic(SQL_HANDLE_STMT, stmt_, &native);
    if (nativeError) {
      *nativeError = native;
    } else {
      std::printf("%s (%ld)\n", message.c_str(), static_cast<long>(native));
      std::fflush(stdout);
    }
    return false;
  }
  if (rc == SQL_NO_DATA) {
    rowCount_ = 0;
  } else {
    SQLLEN rows = -1;
    if (ok(SQLRowCount(stmt_, &rows))) rowCount_ = static_cast<int64_t>(rows);
  }
  SQLSMALLINT count = 0;
  if (!ok(SQLNumResultCols(stmt_, &count))) return false;
  std::printf("Number of Columns %d\n", static_cast<int>(count));
  std::fflush(stdout);
  if (count > kMaxColumns) count = kMaxColumns;
  columnCount_ = count;
  if (!bindColumns(nativeError == nullptr)) return false;
  return fetchFirst();
}

bool CppODBC::bindColumns(bool trace) {
  columns_.resize(static_cast<size_t>(columnCount_) + 1);
  for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(columnCount_); ++i) {
    SQLWCHAR name[256] = {0};
    SQLSMALLINT nameLength = 0;
    SQLLEN type = 0, length = 0, display = 0;
    SQLColAttributeW(stmt_, i, SQL_COLUMN_NAME, name, sizeof name, &nameLength, nullptr);
    SQLColAttributeW(stmt_, i, SQL_COLUMN_TYPE, nullptr, 0, nullptr, &type);
    SQLColAttributeW(stmt_, i, SQL_COLUMN_LENGTH, nullptr, 0, nullptr, &length);
    // The reported length of a character column may count characters or
    // bytes, and that of a number its binary size: the larger of length and
    // display size holds the text in every case.
    SQLColAttributeW(stmt_, i, SQL_COLUMN_DISPLAY_SIZE, nullptr, 0, nullptr, &display);
    if (display > length) length = display;
    if (length <= 0) length = kUnknownLength;
    if (length > kLargestBuffer) length = kLargestBuffer;

    Column& col = columns_[i];
    col.type = static_cast<int32_t>(type);
    SQLSMALLINT cType = SQL_C_CHAR;
    SQLLEN allocate = 0, bufferLength = 0;
    switch (col.type) {
      case kLongText:
        col.size = 10001;
        allocate = 10001;
        bufferLength = 10000;
        break;
      case kDate:
        if (trace) std::cout << "colType == SQL_DATE" << std::endl;
        col.size = 16;
        allocate = 20;  // room for the formatted text
        bufferLength = length;
        cType = SQL_C_TIMESTAMP;
        break;
      case kBit:
        if (trace) std::cout << "SQL_BIT: value=" << std::endl;
        col.size = static_cast<int32_t>(length);
        allocate = length < 2 ? 2 : length;
        bufferLength = length;
        cType = SQL_C_BIT;
        break;
      case kDecimal:
        col.size = 81;
        allocate = 81;
        bufferLength = 80;
        break;
      default:
        col.size = static_cast<int32_t>(length + 1);
        allocate = length + 1;
        bufferLength = length + 1;
        break;
    }
    if (cType == SQL_C_TIMESTAMP && allocate < static_cast<SQLLEN>(sizeof(SQL_TIMESTAMP_STRUCT) + 4))
      allocate = sizeof(SQL_TIMESTAMP_STRUCT) + 4;
    col.buffer.reset(new char[static_cast<size_t>(allocate)]());
    if (cType == SQL_C_CHAR) col.textLength = bufferLength;
    if (!ok(SQLBindCol(stmt_, i, cType, col.buffer.get(), bufferLength, &col.indicator))) return false;
  }
  return true;
}

bool CppODBC::fetchFirst() {
  if (columnCount_ == 0) {
    // Nothing to fetch: a fetch here would fail and be taken for a row.
    endOfData_ = true;
    return true;
  }
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    endOfData_ = true;
    std::cout << "SQLCloseCursor" << std::endl;
    SQLCloseCursor(stmt_);
    return true;
  }
  if (!ok(rc)) return endOnFetchError();
  endOfData_ = false;
  return true;
}

bool CppODBC::fetchNext() {
  // Past the end the cursor is closed: there is nothing left to fetch.
  if (stmt_ == SQL_NULL_HSTMT || columnCount_ == 0 || endOfData_) {
    endOfData_ = true;
    return false;
  }
  for (int i = 1; i <= columnCount_; ++i) {
    std::memset(columns_[i].buffer.get(), 0, static_cast<size_t>(columns_[i].size));
    columns_[i].converted = false;
  }
  const SQLRETURN rc = SQLFetch(stmt_);
  if (rc == SQL_NO_DATA) {
    endOfData_ = true;
    std::cout << std::endl;
    SQLCloseCursor(stmt_);
    return false;
  }
  if (!ok(rc)) return endOnFetchError();
  endOfData_ = false;
  return true;
}

bool CppODBC::endOnFetchError() {
  // Taking an error for a row would make every reader loop for ever on the
  // same failed fetch: it ends the data, and the reader can tell why.
  fetchFailed_ = true;
  endOfData_ = true;
  const std::string message = diagnostic(SQL_HANDLE_STMT, stmt_, nullptr);
  std::printf("%s (%ld)\n", message.c_str(), static_cast<long>(nativeError_));
  std::fflush(stdout);
  SQLCloseCursor(stmt_);
  return false;
}

char* CppODBC::getStrValue(uint32_t column) {
  const int32_t type = column >= 1 && column < columns_.size() ? columns_[column].type : 0;
  std::cout << "getStrValue: type=" << type << std::endl;
  if (column < 1 || column > static_cast<uint32_t>(columnCount_)) return nullptr;
  Column& col = columns_[column];
  char* buf = col.buffer.get();
  // Date, bit and long-text values are rewritten in place; a second call for
  // the same row must not convert the converted text again.
  if (col.converted) return buf;
  col.converted = true;
  // The buffer length given to the driver includes the terminating zero;
  // a driver that fills the whole length still yields at most one less.
  if (col.textLength > 0) buf[col.textLength - 1] = '\0';
  switch (col.type) {
    case kDate: {
      SQL_TIMESTAMP_STRUCT ts;
      std::memcpy(&ts, buf, sizeof ts);
      char text[64];
      std::snprintf(text, sizeof text, "%4u-%02u-%02u %02u:%02u:%02u", static_cast<unsigned>(ts.year),
                    static_cast<unsigned>(ts.month), static_cast<unsigned>(ts.day),
                    static_cast<unsigned>(ts.hour), static_cast<unsigned>(ts.minute),
                    static_cast<unsigned>(ts.second));
      // 19 characters for valid fields; the buffer holds 20 bytes.
      std::memcpy(buf, text, 19);
      buf[19] = '\0';
      break;
    }
    case kLongText: {
      // Pairs of backslashes become one, left to right without overlap.
      char* out = buf;
      for (const char* in = buf; *in;) {
        if (in[0] == '\\' && in[1] == '\\') {
          *out++ = '\\';
          in += 2;
        } else {
          *out++ = *in++;
        }
      }
      // Nothing of the longer text is left behind the new end.
      std::memset(out, 0, static_cast<size_t>(buf + col.size - out));
      break;
    }
    case kBit: {
      if (col.indicator == SQL_NULL_DATA) break;  // NULL stays the empty text
      buf[0] = static_cast<char>('0' + static_cast<unsigned char>(buf[0]));
      buf[1] = '\0';
      std::cout << "C_BIT: pszField_[uiIndex] =" << buf[0] << std::endl;
      break;
    }
    default:
      break;
  }
  return buf;
}

bool CppODBC::releaseIfUnconnected() {
  if (connected_) return false;
  freeHandles();
  return true;
}

bool CppODBC::setAutoCommit(bool on) {
  if (!connected_) return false;
  const SQLULEN value = on ? SQL_AUTOCOMMIT_ON : SQL_AUTOCOMMIT_OFF;
  const SQLRETURN rc =
      SQLSetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(value), SQL_IS_UINTEGER);
  return SQL_SUCCEEDED(rc);
}

bool CppODBC::endTransaction(bool commit) {
  if (!connected_) return false;
  resetResult();
  return SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, commit ? SQL_COMMIT : SQL_ROLLBACK));
}

void CppODBC::freeHandles() {
  resetResult();
  if (stmt_ != SQL_NULL_HSTMT) {
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
    stmt_ = SQL_NULL_HSTMT;
  }
  if (dbc_ != SQL_NULL_HDBC) {
    if (connected_) SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
  }
}
