/*
 * Builds and runs the SQL for the monthly message, receipt and attachment tables, the group
 * message lookup and the users' favourites. MsgRows turns one record into rows whose values are
 * already SQL literals; NewMsg inserts them one by one through insertCreating, which makes a
 * missing month's tables and tries once more. Methods that take a month turn it into table names
 * through TablesOfMonth, whose digit check lets those names stand unquoted in a statement. The
 * column tables serve both the CREATE statements and the cutting of values, so the two agree on
 * widths.
 */
#include "MessageDB.h"

#include <atomic>
#include <cstdio>
#include <limits>
#include <random>
#include <set>
#include <utility>

#include "common/DBManager.h"
#include "common/StoreStage.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

using WexCommon::DBManager;
using WexCommon::SqlQuoted;
using WexCommon::SysDataMgr;

namespace {

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

// How a column takes its value.
enum class Kind { Text, Int, BigInt };

// One column in the three dialects; width is the text width in characters.
struct Column {
  const char* name;
  Kind kind;
  // Zero for number columns, where literal does not look at it. For a text column it must match
  // the width in the three type texts beside it, or values are cut too early or too late.
  std::size_t width;
  const char* mysql;
  const char* sqlServer;
  const char* oracle;
};

// The message row, in the order NewMsg fills it.
const Column kMsgColumns[] = {
    {"GID", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"SOURCE_ID", Kind::Text, 50, "varchar(50) DEFAULT ''", "varchar(50) DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"SUBJECT", Kind::Text, 100, "varchar(100) NOT NULL DEFAULT ''", "varchar(100) NOT NULL DEFAULT ''", "varchar2(100) DEFAULT ''"},
    {"SEND_ID", Kind::Text, 80, "varchar(80) NOT NULL DEFAULT ''", "varchar(80) NOT NULL DEFAULT ''", "varchar2(80) DEFAULT ''"},
    {"SEND_NAME", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"SEND_DATE", Kind::BigInt, 0, "bigint(20) NOT NULL DEFAULT '0'", "bigint NOT NULL DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"SEND_IP", Kind::Text, 30, "varchar(30) DEFAULT ''", "varchar(30) DEFAULT ''", "varchar2(30) DEFAULT ''"},
    {"SEND_MAC", Kind::Text, 30, "varchar(30) DEFAULT ''", "varchar(30) DEFAULT ''", "varchar2(30) DEFAULT ''"},
    {"MSGTYPE", Kind::Int, 0, "int(11) NOT NULL DEFAULT '0'", "int NOT NULL DEFAULT '0'", "number(2) DEFAULT '0'"},
    {"ATTITUDE", Kind::Text, 150, "varchar(150) DEFAULT ''", "varchar(150) DEFAULT ''", "varchar2(150) DEFAULT ''"},
    {"ATTACHMENT_COUNT", Kind::Int, 0, "int(11) DEFAULT '0'", "int DEFAULT '0'", "number(2) DEFAULT '0'"},
    {"DATA_PATH", Kind::Text, 100, "varchar(100) NOT NULL DEFAULT ''", "varchar(100) NOT NULL DEFAULT ''", "varchar2(100) DEFAULT ''"},
    {"MSGSTATUS", Kind::Int, 0, "int(2) DEFAULT '0'", "int DEFAULT '0'", "number(2) DEFAULT '0'"},
    {"EXT_DATA", Kind::Text, 255, "varchar(255) DEFAULT ''", "varchar(255) DEFAULT ''", "varchar2(255) DEFAULT ''"},
    {"CONTENT_TYPE", Kind::Text, 50, "varchar(50) DEFAULT ''", "varchar(50) DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"CONTENT", Kind::Text, 2000, "varchar(2000) DEFAULT ''", "varchar(2000) DEFAULT ''", "varchar2(2000) DEFAULT ''"},
    {"CONTENT_LENGTH", Kind::Int, 0, "int(11) DEFAULT '0'", "int DEFAULT '0'", "number(11) DEFAULT '0'"},
    {"IS_SAVETODB", Kind::Int, 0, "int(2) DEFAULT '0'", "int DEFAULT '0'", "number(2) DEFAULT '0'"},
    {"RECEIVER", Kind::Text, 100, "varchar(100) DEFAULT ''", "varchar(100) DEFAULT ''", "varchar2(100) DEFAULT ''"},
    {"MSGFLAG", Kind::Int, 0, "int(11) DEFAULT '0'", "int DEFAULT '0'", "number(11) DEFAULT '0'"},
};

// The receipt row; NewMsg fills the first three and SEND_DATE.
const Column kReceColumns[] = {
    {"GID", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"MSGID", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"RECEIVEID", Kind::Text, 80, "varchar(80) NOT NULL DEFAULT ''", "varchar(80) NOT NULL DEFAULT ''", "varchar2(80) DEFAULT ''"},
    {"OPEN_DATE", Kind::BigInt, 0, "bigint(20) DEFAULT '0'", "bigint DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"ATTITUDE", Kind::Text, 50, "varchar(50) DEFAULT ''", "varchar(50) DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"NOTE", Kind::Text, 100, "varchar(100) DEFAULT ''", "varchar(100) DEFAULT ''", "varchar2(100) DEFAULT ''"},
    {"SEND_DATE", Kind::BigInt, 0, "bigint(20) NOT NULL DEFAULT '0'", "bigint NOT NULL DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"OPEN_DATE_MOB", Kind::BigInt, 0, "bigint(20) DEFAULT '0'", "bigint DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"OPEN_DATE_WEB", Kind::BigInt, 0, "bigint(20) DEFAULT '0'", "bigint DEFAULT '0'", "number(20) DEFAULT '0'"},
};

// MsgRows fills all seven: GID from RowGid, MSGID and SEND_DATE from the message, the other four
// from the pieces of one attachment entry.
const Column kAttachmentColumns[] = {
    {"GID", Kind::Text, 50, "varchar(50) NOT NULL", "varchar(50) NOT NULL", "varchar2(50)"},
    {"MSGID", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"FILENAME", Kind::Text, 255, "varchar(255) NOT NULL DEFAULT ''", "varchar(255) NOT NULL DEFAULT ''", "varchar2(255) DEFAULT ''"},
    {"FILESIZE", Kind::BigInt, 0, "bigint(20) NOT NULL DEFAULT '0'", "bigint NOT NULL DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"SEND_DATE", Kind::BigInt, 0, "bigint(20) NOT NULL DEFAULT '0'", "bigint NOT NULL DEFAULT '0'", "number(20) DEFAULT '0'"},
    {"FILEGUID", Kind::Text, 50, "varchar(50) NOT NULL DEFAULT ''", "varchar(50) NOT NULL DEFAULT ''", "varchar2(50) DEFAULT ''"},
    {"FILETYPE", Kind::Int, 0, "int(11) DEFAULT '0'", "int DEFAULT '0'", "number(2) DEFAULT '0'"},
};

// How the MySQL form keys a table. InnoDB keeps a table's rows in the order
// of its primary key: a key of random GUIDs (clients' message ids) puts
// every new row on a random page, which once the month outgrows the buffer
// pool is a page read and a page written back per row. Such a table is
// kept in the order rows come by a row number of its own, and its GID is a
// unique key beside it (as unique as the primary key was, in a far smaller
// index); rows whose GID the server makes take a GID that grows with time.
enum class MysqlKey { Gid, RowNumber };

// Writes the CREATE statement of one table from its column list. The key choice and mysqlExtra
// affect the MySQL form alone; the other dialects get GID as the primary key whatever is passed.
template <std::size_t N>
std::string createStatement(MsgDialect dialect, const std::string& table, const Column (&columns)[N],
                            MysqlKey key = MysqlKey::Gid, const char* mysqlExtra = "") {
  // The empty text is the sign for a database type without a known dialect; the Create methods
  // check for it and send nothing.
  if (dialect == MsgDialect::None) return std::string();
  const bool mysql = dialect == MsgDialect::Mysql;
  auto name = [mysql](const std::string& n) { return mysql ? "`" + n + "`" : n; };
  std::string sql = mysql ? "CREATE TABLE IF NOT EXISTS " : "CREATE TABLE ";
  sql += name(table) + " (";
  const bool rowNumber = mysql && key == MysqlKey::RowNumber;
  if (rowNumber) sql += name("ROW_NO") + " bigint(20) NOT NULL AUTO_INCREMENT, ";
  // Each column ends with a comma because the key clause follows in every case.
  for (const Column& c : columns) {
    const char* type = mysql ? c.mysql : dialect == MsgDialect::Oracle ? c.oracle : c.sqlServer;
    sql += name(c.name) + " " + type + ", ";
  }
  sql += rowNumber ? "PRIMARY KEY (`ROW_NO`), UNIQUE KEY `unique_gid` (`GID`)" : "PRIMARY KEY (" + name("GID") + ")";
  // mysqlExtra is appended straight after the key clause, so it has to bring its own leading
  // comma, as the receipt table's unique key does.
  if (mysql) sql += std::string(mysqlExtra) + ") ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
  else sql += ")";
  return sql;
}

// The value of a column as the statement writes it.
std::string literal(const Column& column, const std::string& value) {
  // Number kinds come back as plain decimal digits and need no quotes. Text is cut first and
  // quoted after: cutting a quoted text could take off its closing quote or split an escaped
  // character, and the quotes would count toward the width.
  switch (column.kind) {
    case Kind::Int: return IntColumn(value);
    case Kind::BigInt: return BigIntColumn(value);
    case Kind::Text: break;
  }
  return SqlQuoted(CutToChars(value, column.width));
}

// The row of the named columns; a name the table does not have is a fault
// of this file, caught by its tests.
template <std::size_t N>
WexCommon::StoreStage::Row rowOf(const std::string& table, const Column (&columns)[N],
                                 const std::vector<std::pair<std::string, std::string>>& values) {
  // Columns and values grow side by side in the order of the given values, not that of the table.
  // {"GID", "a"}, {"MSGID", "b"} gives the columns "GID, MSGID" and the two literals in the same
  // order. Columns that are not named take the table's default.
  WexCommon::StoreStage::Row row;
  row.table = table;
  for (const auto& v : values) {
    for (const Column& c : columns) {
      if (v.first != c.name) continue;
      if (!row.columns.empty()) {
        row.columns += ", ";
        row.values += ", ";
      }
      row.columns += c.name;
      row.values += literal(c, v.second);
    }
  }
  return row;
}

// Joins the parts as they are, so the row must come from rowOf, where the values have become
// literals.
std::string insertStatement(const WexCommon::StoreStage::Row& row) {
  return "INSERT INTO " + row.table + " (" + row.columns + ") VALUES (" + row.values + ")";
}

// A summary of a long text: at most 96 bytes, never inside a character,
// and "..."; empty for a text under 100 bytes.
std::string summary(const std::string& text) {
  // 96 bytes and the three dots make at most 99, which fits the 100 characters of SUBJECT and
  // RECEIVER. A text of 99 bytes gives an empty summary, one of 300 bytes its beginning and the
  // dots.
  if (text.size() < 100) return std::string();
  return utils().Zchinohalf(text, 96) + "...";
}

// True when no argument is empty. At the first empty one it logs the whole list, so the gap shows
// which was missing: tenant "t1", an empty id and month "202403" are logged as "t1,,202403".
bool argumentsGiven(const char* what, std::initializer_list<const std::string*> args) {
  for (const std::string* a : args) {
    if (!a->empty()) continue;
    std::string list;
    for (const std::string* b : args) list += (list.empty() ? "" : ",") + *b;
    utils().writeLog(WexUtils::ERROR, "%1%,%2%", what, list);
    return false;
  }
  return true;
}

}  // namespace

// Clamps to the 32-bit range instead of letting the database refuse the row: "3000000000" becomes
// "2147483647". The result is always the decimal text of a number, whatever came in, which is why
// it may stand in a statement without quotes.
std::string IntColumn(const std::string& text) {
  const int64_t v = WexCommon::ParseLeadingInt(text);
  const int64_t lo = std::numeric_limits<int32_t>::min();
  const int64_t hi = std::numeric_limits<int32_t>::max();
  return std::to_string(v < lo ? lo : v > hi ? hi : v);
}

// As IntColumn, but with the full 64-bit range and so without a clamp; dates in microseconds need
// it.
std::string BigIntColumn(const std::string& text) { return std::to_string(WexCommon::ParseLeadingInt(text)); }

std::string MessageDB::RowGid() {
  // The time in microseconds leads (twelve hex digits, in order until the
  // year 10889), a process-wide count keeps ids of one microsecond apart,
  // sixty random bits keep processes apart.
  static std::atomic<uint32_t> count{0};
  // One generator per thread, seeded once, so drawing a number needs no lock; the count beside it
  // is shared by all threads and therefore atomic.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  const uint64_t micros = static_cast<uint64_t>(utils().DateTimeMsecs()) & 0xFFFFFFFFFFFFULL;
  const uint64_t r = random();
  char id[40];
  // The groups have 8, 4, 4, 4 and 12 hex digits, 36 characters with the dashes, which fits both
  // the buffer and the 50 of the GID columns. The masks and shifts keep each value within its
  // group; without them a larger value would widen the text, as the width in the format is only a
  // minimum.
  std::snprintf(id, sizeof id, "%08llX-%04llX-%04X-%04llX-%012llX", static_cast<unsigned long long>(micros >> 16),
                static_cast<unsigned long long>(micros & 0xFFFF), static_cast<unsigned>(count++ & 0xFFFF),
                static_cast<unsigned long long>(r >> 48), static_cast<unsigned long long>(r & 0xFFFFFFFFFFFFULL));
  return id;
}

// Works on the process-wide managers. Either constructor keeps plain pointers and owns neither
// object, so both must outlive this one.
MessageDB::MessageDB() : db_(&DBManager::instance()), sys_(&SysDataMgr::instance()) {}

MessageDB::MessageDB(DBManager& db, SysDataMgr& sys) : db_(&db), sys_(&sys) {}

// The month text made here is what TablesOfMonth and the methods with a month parameter expect:
// six digits, such as "202403".
std::string MessageDB::MonthOf(int64_t sendDateMicros) {
  return utils().GetAllDateTimeFromMicroSeconds(sendDateMicros);
}

// The gate for names that go into SQL text unquoted: just six digits pass, so nothing but digits
// can follow the fixed prefixes. "202403" gives im_msg_202403, im_msg_rece_202403 and
// im_msg_attachment_202403. When it returns false the tables are left untouched.
bool MessageDB::TablesOfMonth(const std::string& month, MsgTables& tables) {
  if (month.size() != 6) return false;
  for (char c : month)
    if (c < '0' || c > '9') return false;
  tables.message = "im_msg_" + month;
  tables.receipt = "im_msg_rece_" + month;
  tables.attachment = "im_msg_attachment_" + month;
  return true;
}

// The listed names are compared exactly, in lower case. Several databases share the SQL Server
// form of the statements. A type that matches nothing gives None, for which no table can be
// created.
MsgDialect MessageDB::DialectOf(const std::string& t) {
  if (t == "mysql" || t == "mariadb") return MsgDialect::Mysql;
  if (t == "dm" || t == "dm7" || t == "sqlserver" || t == "kdb" || t == "kingbase") return MsgDialect::SqlServer;
  if (DBManager::IsOracleType(t)) return MsgDialect::Oracle;
  return MsgDialect::None;
}

// Message ids may be chosen by clients, so this is the table that gets the row number as its MySQL
// primary key.
std::string MessageDB::MsgTableStatement(MsgDialect dialect, const std::string& table) {
  return createStatement(dialect, table, kMsgColumns, MysqlKey::RowNumber);
}

// In MySQL the second unique key allows one receipt per message and receiver, the same rule
// MsgRows keeps by skipping repeated receivers.
std::string MessageDB::MsgReceTableStatement(MsgDialect dialect, const std::string& table) {
  return createStatement(dialect, table, kReceColumns, MysqlKey::Gid,
                         ", UNIQUE KEY `unique_msg_recv_id` (`MSGID`, `RECEIVEID`)");
}

std::string MessageDB::MsgAttachmentTableStatement(MsgDialect dialect, const std::string& table) {
  return createStatement(dialect, table, kAttachmentColumns);
}

// Read from the settings at each call and not kept, so the object holds no copy that could go
// stale.
MsgDialect MessageDB::dialect() const { return DialectOf(sys_->GetDbSettings().dbtype); }

bool MessageDB::CreateMsgTable(const std::string& tenantId, const std::string& table) {
  const std::string sql = MsgTableStatement(dialect(), table);
  // The checks run from left to right and stop at the first that fails, so an empty tenant, an
  // empty name or an unknown dialect reaches no database.
  return !tenantId.empty() && !table.empty() && !sql.empty() && db_->InsertData(tenantId, sql);
}

bool MessageDB::CreateMsgReceTable(const std::string& tenantId, const std::string& table) {
  const std::string sql = MsgReceTableStatement(dialect(), table);
  return !tenantId.empty() && !table.empty() && !sql.empty() && db_->InsertData(tenantId, sql);
}

bool MessageDB::CreateMsgAttachmentTable(const std::string& tenantId, const std::string& table) {
  const std::string sql = MsgAttachmentTableStatement(dialect(), table);
  return !tenantId.empty() && !table.empty() && !sql.empty() && db_->InsertData(tenantId, sql);
}

// Stops at the first table that fails; those made before it stay.
bool MessageDB::CreateAllTable(const std::string& tenantId, const MsgTables& t) {
  return CreateMsgTable(tenantId, t.message) && CreateMsgReceTable(tenantId, t.receipt) &&
         CreateMsgAttachmentTable(tenantId, t.attachment);
}

// Runs one insert and, if the table is missing, makes all three tables of the month and repeats
// the insert once. Any other error is returned at once, as creating tables would not cure it. The
// code belongs to the last insert tried: after TablesNotMade it is still kDbNoSuchTable, after
// FailedAgain it is that of the second try.
MessageDB::InsertOutcome MessageDB::insertCreating(const std::string& tenantId, const MsgTables& tables,
                                                   const std::string& statement, int32_t& code) {
  if (db_->TryInsertData(tenantId, statement, code)) return InsertOutcome::Stored;
  if (code != kDbNoSuchTable) return InsertOutcome::Failed;
  if (!CreateAllTable(tenantId, tables)) return InsertOutcome::TablesNotMade;
  return db_->TryInsertData(tenantId, statement, code) ? InsertOutcome::StoredInNewTables
                                                       : InsertOutcome::FailedAgain;
}

// Appends the message row first, then one row per receipt, then one per attachment. NewMsg relies
// on this order, and on receiptReceivers running in step with the receipts. Both lists are added
// to, not cleared, so they should come in empty. On false nothing has been appended.
bool MessageDB::MsgRows(const MsgDBRecord& r, std::vector<WexCommon::StoreStage::Row>& rows,
                        std::vector<std::string>* receiptReceivers) {
  const MsgTables& tables = r.tables;
  // The names stand in SQL text: only the three tables of one month.
  MsgTables month;
  const std::string& name = tables.message;
  // Takes the last six characters of the message table as the month, rebuilds the three names from
  // them and demands equality: "im_msg_202403" passes only with the receipt and attachment tables
  // of 202403. The length is tested first, since size() - 6 would wrap around for a shorter name.
  if (name.size() < 6 || !TablesOfMonth(name.substr(name.size() - 6), month) ||
      month.message != tables.message || month.receipt != tables.receipt ||
      month.attachment != tables.attachment) {
    utils().writeLog(WexUtils::ERROR, "NewMsg: tables %1%, %2%, %3% are not one month's", tables.message,
                     tables.receipt, tables.attachment);
    return false;
  }
  std::string receiverNames = r.receiverNames;
  // Names under 100 bytes are kept as they are; summary would return an empty text for them.
  if (receiverNames.size() >= 100) receiverNames = summary(receiverNames);
  // SUBJECT is made from the content and stays empty for a content under 100 bytes, which CONTENT
  // holds in full anyway.
  rows.push_back(rowOf(
      tables.message, kMsgColumns,
      {{"GID", r.msgId}, {"SOURCE_ID", r.sourceMsgId}, {"SUBJECT", summary(r.content)},
       {"SEND_ID", r.senderId}, {"SEND_NAME", r.senderName}, {"SEND_DATE", r.sendDate},
       {"SEND_IP", r.senderIp}, {"SEND_MAC", r.senderMac}, {"MSGTYPE", r.msgType},
       {"ATTITUDE", r.attitude}, {"ATTACHMENT_COUNT", r.attachmentCount}, {"DATA_PATH", r.dataPath},
       {"MSGSTATUS", r.msgStatus}, {"EXT_DATA", r.extData}, {"CONTENT_TYPE", r.contentType},
       {"CONTENT", r.content}, {"CONTENT_LENGTH", r.contentLength}, {"IS_SAVETODB", r.isSaveToDb},
       {"RECEIVER", receiverNames}, {"MSGFLAG", r.msgFlag}}));
  std::set<std::string> receivers;
  for (const std::string& entry : utils().splitString(r.receivers, "|")) {
    // Empty entries and those containing a colon get no receipt.
    if (entry.empty() || entry.find(':') != std::string::npos) continue;
    // Takes the id before the semicolon; without one, find gives npos and the whole entry is the
    // id. "u1;A|U1;A|u2" thus leads to two receipts, for u1 and u2.
    const std::string receiver = entry.substr(0, entry.find(';'));
    std::string key = receiver;
    // Only the key for comparing is folded; the receipt keeps the id as it was written first.
    WexCommon::ToUpperInPlace(key);
    if (!receivers.insert(key).second) continue;  // one receipt per receiver
    if (receiptReceivers) receiptReceivers->push_back(receiver);
    rows.push_back(rowOf(tables.receipt, kReceColumns,
                         {{"GID", RowGid()}, {"MSGID", r.msgId}, {"RECEIVEID", receiver},
                          {"SEND_DATE", r.sendDate}}));
  }
  if (!r.attachments.empty()) {
    for (const std::string& entry : utils().splitString(r.attachments, "|")) {
      const std::vector<std::string> pieces = utils().splitString(entry, "/");
      // An entry is split at "/" into at least five pieces: 0 is the file name, 1 the size, 3 the
      // file's GUID and 4 the type, while piece 2 is not stored. A shorter entry is logged and
      // skipped, and the message keeps its other rows.
      if (pieces.size() < 5) {
        utils().writeLog(WexUtils::ERROR, "NewMsg: vec_attach_elements.size error,%1%,platform=%2%,sender=%3% ",
                         pieces.size(), r.senderPlatform, r.senderId);
        continue;
      }
      rows.push_back(rowOf(tables.attachment, kAttachmentColumns,
                           {{"GID", RowGid()}, {"MSGID", r.msgId}, {"FILENAME", pieces[0]},
                            {"FILESIZE", pieces[1]}, {"SEND_DATE", r.sendDate}, {"FILEGUID", pieces[3]},
                            {"FILETYPE", pieces[4]}}));
    }
  }
  return true;
}

// Stores a message with separate inserts and no transaction around them. The message row decides
// whether the rest is tried at all; after that each row stands on its own.
bool MessageDB::NewMsg(const std::string& tenantId, const MsgDBRecord& r) {
  std::vector<WexCommon::StoreStage::Row> rows;
  std::vector<std::string> receiptReceivers;
  if (!MsgRows(r, rows, &receiptReceivers)) return false;
  const MsgTables& tables = r.tables;
  // The message row: without it the receipts and attachments are of no use.
  int32_t code = kDbOk;
  InsertOutcome outcome = insertCreating(tenantId, tables, insertStatement(rows.front()), code);
  if (outcome != InsertOutcome::Stored) {
    // Unless the outcome is Failed, the first try met a missing table, and the code may since have
    // been overwritten by the second try; hence the constant. The warning is also written when the
    // row was then stored in new tables.
    utils().writeLog(WexUtils::WARN, "NewMsg: InsertSysSQL error, ret_code=%1%",
                     outcome == InsertOutcome::Failed ? code : kDbNoSuchTable);
  }
  if (outcome == InsertOutcome::TablesNotMade) {
    utils().writeLog(WexUtils::ERROR, "NewMsg: CreateTable %1% error", 0);
    return false;
  }
  if (outcome == InsertOutcome::FailedAgain)
    utils().writeLog(WexUtils::ERROR, "NewMsg: InsertSysSQL error, ret_code=%1%", code);
  // What passes here is Stored or StoredInNewTables; in both cases the message row exists.
  if (outcome == InsertOutcome::Failed || outcome == InsertOutcome::FailedAgain) return false;

  // Every receipt and attachment is tried: one that fails does not cost the
  // others their rows.
  bool stored = true;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    // rows[0] is the message, so receipts take the indexes 1 to n and attachments follow. With two
    // receivers and one attachment, rows 1 and 2 are receipts and row 3 is the attachment;
    // receiptReceivers[i - 1] is the receiver of row i.
    const bool receipt = i <= receiptReceivers.size();
    outcome = insertCreating(tenantId, tables, insertStatement(rows[i]), code);
    if (outcome == InsertOutcome::Stored) continue;
    if (receipt) {
      // Stored on the second try counts as stored, so it does not turn the result false.
      if (outcome == InsertOutcome::StoredInNewTables) continue;
      utils().writeLog(WexUtils::ERROR, "NewMsg: receipt of %1% for %2% not stored, ret_code=%3%", r.msgId,
                       receiptReceivers[i - 1], code);
      stored = false;
      continue;
    }
    // Written for each attachment whose first insert failed, before it is known here whether the
    // second one worked; the next line then lets a stored row pass.
    utils().writeLog(WexUtils::WARN, "NewMsg: ADD_MSG_ATTACHMENT InsertSysSQL error,bReturn=%1% ", false);
    if (outcome == InsertOutcome::StoredInNewTables) continue;
    stored = false;
    if (outcome == InsertOutcome::TablesNotMade) utils().writeLog(WexUtils::ERROR, "NewMsg: CreateAllTable error");
    if (outcome == InsertOutcome::FailedAgain)
      utils().writeLog(WexUtils::ERROR, "NewMsg: After CreateAllTable, InsertSysSQL error, bReturn=%1%", false);
  }
  if (!stored)
    utils().writeLog(WexUtils::ERROR, "NewMsg: message %1% of tenant %2% stored without some of its rows",
                     r.msgId, tenantId);
  // False at this point means that some receipt or attachment is lacking while the message row is
  // stored. The caller cannot tell this from a message that was not stored at all, except by the
  // log.
  return stored;
}

// Finds the sender and the receivers of one message by joining it with its receipts. Each result
// row repeats the sender and the date and adds one receiver. Receivers are appended to what the
// caller's list already holds, and sendDate may be null when it is not wanted. False covers bad
// arguments, a failed select and no matching row alike.
bool MessageDB::GetMsgInfo(const std::string& tenantId, const std::string& month,
                           const std::string& msgId, std::vector<std::string>& receivers,
                           std::string& sender, std::string* sendDate) {
  MsgTables t;
  if (!argumentsGiven("GetMsgInfo: ssid.empty() || msg_id.empty() || send_date.empty()",
                      {&tenantId, &msgId, &month}) ||
      !TablesOfMonth(month, t))
    return false;
  DBIO::Rows rows;
  if (!db_->SelectData(tenantId,
                       "SELECT a.SEND_ID, b.RECEIVEID, a.SEND_DATE FROM " + t.message + " a, " + t.receipt +
                           " b WHERE a.GID = b.MSGID AND a.GID = " + SqlQuoted(msgId),
                       rows))
    return false;
  bool found = false;
  for (const auto& row : rows) {
    if (row.size() < 3) continue;
    sender = row[0];
    receivers.push_back(row[1]);
    if (sendDate) *sendDate = row[2];
    found = true;
  }
  return found;
}

// Unlike GetMsgInfo it reads the receipts alone and returns true even when there are none; false
// means bad arguments or a failed select.
bool MessageDB::GetMsgReceiver(const std::string& tenantId, const std::string& month,
                               const std::string& msgId, int32_t mode,
                               std::vector<std::string>& receivers) {
  MsgTables t;
  if (!argumentsGiven("GetMsgReceiver: ssid.empty() || msg_id.empty() || send_date.empty()",
                      {&tenantId, &msgId, &month}) ||
      !TablesOfMonth(month, t))
    return false;
  std::string sql = "SELECT RECEIVEID FROM " + t.receipt + " WHERE MSGID = " + SqlQuoted(msgId);
  // Mode 1 narrows the list to receivers who opened the message on at least one kind of device;
  // SetMsgOpenDate fills one of these three columns. Other modes list all receivers.
  if (mode == 1) sql += " AND (OPEN_DATE > 0 OR OPEN_DATE_MOB > 0 OR OPEN_DATE_WEB > 0)";
  DBIO::Rows rows;
  if (!db_->SelectData(tenantId, sql, rows)) return false;
  for (const auto& row : rows)
    if (!row.empty()) receivers.push_back(row[0]);
  return true;
}

// Has three answers: true when the user sent or received the message, false when not or when an
// argument is refused, and no value when the select failed. Test has_value() before the value,
// because an optional that holds false still converts to true in a condition.
std::optional<bool> MessageDB::IsMsgSendOrRecv(const std::string& tenantId, const std::string& month,
                                               const std::string& msgId, const std::string& userId) {
  MsgTables t;
  if (!argumentsGiven(
          "IsMsgSendOrRecv: ssid.empty() || msg_id.empty() || send_date.empty() || userid.empty()",
          {&tenantId, &msgId, &month, &userId}) ||
      !TablesOfMonth(month, t))
    return false;
  DBIO::Rows rows;
  const std::string user = SqlQuoted(userId);
  if (!db_->SelectData(tenantId,
                       "SELECT a.GID FROM " + t.message + " a, " + t.receipt + " b WHERE a.GID = b.MSGID AND a.GID = " +
                           SqlQuoted(msgId) + " AND (a.SEND_ID = " + user + " OR b.RECEIVEID = " + user + ")",
                       rows))
    return std::nullopt;
  return !rows.empty();
}

// Adds to kept those of the ids that the month's message table holds and that are not revoked. The
// ids are added in upper case, so a caller must fold its own before looking them up.
bool MessageDB::KeptMsgIds(const std::string& tenantId, const std::string& month,
                           const std::vector<std::string>& ids, std::set<std::string>& kept) {
  MsgTables t;
  if (!TablesOfMonth(month, t)) return false;
  // Ids added by a first try that failed midway do no harm: the second try inserts them into the
  // same set again.
  if (keptIds(tenantId, t.message, ids, kept)) return true;
  // A select on a month without tables may fail as any other failure
  // does: once the month's tables are there, the answer tells.
  return CreateAllTable(tenantId, t) && keptIds(tenantId, t.message, ids, kept);
}

// Group messages are in one table without a month, so there is no month to check and no table to
// create before a second try.
bool MessageDB::KeptGroupMsgIds(const std::string& tenantId, const std::vector<std::string>& ids,
                                std::set<std::string>& kept) {
  return keptIds(tenantId, "im_group_msg", ids, kept);
}

bool MessageDB::keptIds(const std::string& tenantId, const std::string& table, const std::vector<std::string>& ids,
                        std::set<std::string>& kept) {
  // A few hundred ids per statement keep each one short.
  constexpr std::size_t kIdsPerStatement = 500;
  // One connection object serves all portions of the list; without it the answer is unknown and
  // not "none kept".
  const DBIOPtr dbio = db_->GetSaasDBIO(tenantId);
  if (!dbio) return false;
  // 1200 ids go out as 500, 500 and 200. An empty list runs no statement and returns true, so "IN
  // ()", which SQL does not accept, cannot arise.
  for (std::size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    std::string list;
    for (std::size_t i = from; i < ids.size() && i < from + kIdsPerStatement; ++i)
      list += (list.empty() ? "" : ", ") + SqlQuoted(ids[i]);
    int32_t code = kDbOk;
    // Status 1 marks a revoked message. The test for NULL is needed because in SQL NULL <> 1 is
    // not true, and rows without a status would drop out.
    const DBIO::Rows rows = dbio->selectData(
        "SELECT GID FROM " + table + " WHERE GID IN (" + list + ") AND (MSGSTATUS IS NULL OR MSGSTATUS <> 1)", code);
    // A missing table holds no message, so this counts as an answer: none of these ids is kept.
    // Any other error ends the call with false, and kept may then be incomplete.
    if (code == kDbNoSuchTable) continue;
    if (code != kDbOk) return false;
    for (const DBIO::Row& row : rows)
      if (!row.empty()) kept.insert(WexCommon::ToUpperCopy(row.front()));
  }
  return true;
}

// Both outputs are set only on true. A failed select and an unknown message give the same false,
// and neither is logged here.
bool MessageDB::GetMsgSender(const std::string& tenantId, const std::string& month,
                             const std::string& msgId, std::string& senderId, std::string& senderName) {
  MsgTables t;
  if (tenantId.empty() || msgId.empty() || !TablesOfMonth(month, t)) return false;
  DBIO::Rows rows;
  if (!db_->SelectData(tenantId,
                       "SELECT SEND_ID, SEND_NAME FROM " + t.message + " WHERE GID = " + SqlQuoted(msgId),
                       rows) ||
      rows.empty() || rows.front().size() < 2)
    return false;
  senderId = rows.front()[0];
  senderName = rows.front()[1];
  return true;
}

bool MessageDB::GetMsgAttachmentGuid(const std::string& tenantId, const std::string& month,
                                     const std::string& msgId, std::string& fileGuid) {
  MsgTables t;
  if (tenantId.empty() || msgId.empty() || !TablesOfMonth(month, t)) return false;
  DBIO::Rows rows;
  if (!db_->SelectData(tenantId,
                       "SELECT FILEGUID FROM " + t.attachment + " WHERE MSGID = " + SqlQuoted(msgId), rows) ||
      rows.empty() || rows.front().empty())
    return false;
  // Only the first row is used. The select has no order, so for a message with several attachments
  // the database decides which one that is.
  fileGuid = rows.front()[0];
  return true;
}

// Status 1 takes the message out of what keptIds returns; the row itself and its receipts stay.
bool MessageDB::SetMsgStatus(const std::string& tenantId, const std::string& month,
                             const std::string& msgId, int32_t status) {
  MsgTables t;
  if (!TablesOfMonth(month, t)) return false;
  return db_->UpdateData(tenantId, "UPDATE " + t.message + " SET MSGSTATUS = " + std::to_string(status) +
                                       " WHERE GID = " + SqlQuoted(msgId));
}

// Notes when one receiver opened the message, in a column chosen by the kind of device, so opening
// it on one kind does not overwrite the time of another.
bool MessageDB::SetMsgOpenDate(const std::string& tenantId, const std::string& month,
                               const std::string& msgId, const std::string& receiverId,
                               const std::string& deviceType, int64_t openDate) {
  MsgTables t;
  if (!TablesOfMonth(month, t)) return false;
  // Type "6" goes to the web column, "4" and "5" to the mobile one; everything else, an empty type
  // included, falls to OPEN_DATE.
  const char* column = deviceType == "6"                        ? "OPEN_DATE_WEB"
                       : deviceType == "4" || deviceType == "5" ? "OPEN_DATE_MOB"
                                                                : "OPEN_DATE";
  return db_->UpdateData(tenantId, "UPDATE " + t.receipt + " SET " + column + " = " +
                                       std::to_string(openDate) + " WHERE MSGID = " + SqlQuoted(msgId) +
                                       " AND RECEIVEID = " + SqlQuoted(receiverId));
}

// Each text but the content is cut to a fixed number of characters before it is quoted. The
// content goes in whole, so its length has to be limited by the caller, as MsgCollectHandler does
// with 2048 bytes.
bool MessageDB::AddCollectMsg(const std::string& tenantId, const std::string& id,
                              const std::string& userId, const std::string& senderId,
                              const std::string& senderName, const std::string& content,
                              const std::string& contentType, const std::string& createDate,
                              const std::string& source) {
  return db_->InsertData(
      tenantId,
      "INSERT INTO hs_user_collectmsg (UCM_ID, USER_ID, UCM_SENDERID, UCM_SENDERNAME, UCM_CONTENT, "
      "UCM_CONTENTTYPE, UCM_CREATEDATE, UCM_SOURCE) VALUES (" +
          SqlQuoted(CutToChars(id, 64)) + ", " + SqlQuoted(CutToChars(userId, 64)) + ", " +
          SqlQuoted(CutToChars(senderId, 64)) + ", " + SqlQuoted(CutToChars(senderName, 128)) + ", " +
          SqlQuoted(content) + ", " + SqlQuoted(CutToChars(contentType, 64)) + ", " +
          BigIntColumn(createDate) + ", " + SqlQuoted(CutToChars(source, 255)) + ")");
}

// The number holds only as long as no other add of this user runs; MsgCollectHandler therefore
// keeps the user's turn from this call until its insert.
int32_t MessageDB::GetCollectMsgCount(const std::string& tenantId, const std::string& userId) {
  DBIO::Row row;
  db_->SelectDataRow(tenantId, "SELECT COUNT(*) FROM hs_user_collectmsg WHERE USER_ID = " + SqlQuoted(userId),
                     row);
  return row.empty() ? 0 : static_cast<int32_t>(WexCommon::ParseLeadingInt(row[0]));
}

// The order of the columns is a contract with MsgGetCollectHandler, which reads them by position
// and expects the content last. The rows come in no set order.
bool MessageDB::GetCollectMsgs(const std::string& tenantId, const std::string& userId, DBIO::Rows& rows) {
  return db_->SelectData(tenantId,
                         "SELECT UCM_ID, UCM_SENDERID, UCM_SENDERNAME, UCM_CONTENTTYPE, UCM_CREATEDATE, "
                         "UCM_SOURCE, UCM_CONTENT FROM hs_user_collectmsg WHERE USER_ID = " +
                             SqlQuoted(userId),
                         rows);
}

// The id is the one AddCollectMsg stored and the 610 reply returned. Both conditions stand in one
// statement, so no separate look at the owner is needed before the delete.
bool MessageDB::DelCollectMsg(const std::string& tenantId, const std::string& userId, const std::string& id) {
  return db_->DeleteData(tenantId, "DELETE FROM hs_user_collectmsg WHERE UCM_ID = " + SqlQuoted(id) +
                                       " AND USER_ID = " + SqlQuoted(userId));
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
