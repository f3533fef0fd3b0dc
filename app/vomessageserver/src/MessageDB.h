// The message server's tables in each tenant's database: per calendar month
// (UTC, of the send date) the message rows im_msg_YYYYMM, one receipt per
// receiver im_msg_rece_YYYYMM and one row per attachment
// im_msg_attachment_YYYYMM, created on the first insert that misses them;
// and the favourites hs_user_collectmsg. Every statement reaches the
// tenant's pool through the backend shell's DBManager; every value in it is
// a quoted literal (EscapeSqlQuote under NO_BACKSLASH_ESCAPES) or a decimal
// number, and table names are built here from six-digit months only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/StoreStage.h"
#include "common/TextHelpers.h"
#include "wexdbio/DBIO.h"

namespace TorvikServer {
namespace WexCommon {
class DBManager;
class SysDataMgr;
}  // namespace WexCommon
namespace VOMessageServer {

// The three tables of one month.
struct MsgTables {
  std::string message, receipt, attachment;
};

// One message as NewMsg stores it. Numbers are decimal texts as the
// requests carry them; one that is empty or no number is stored as 0.
struct MsgDBRecord {
  std::string msgId;
  std::string sourceMsgId;
  std::string tenantId;
  std::string senderId;
  std::string senderName;
  std::string sendDate;  // microseconds since 1970
  std::string senderIp;
  std::string senderMac;
  std::string senderPlatform;  // only for log lines
  std::string msgType;
  std::string msgFlag;
  std::string attitude;
  std::string attachmentCount;
  std::string dataPath;
  std::string msgStatus;
  std::string extData;
  std::string contentType;
  std::string content;
  std::string contentLength;
  std::string isSaveToDb;
  // Entries joined by "|": a user id, optionally ";" and the user's name.
  std::string receivers;
  // The receivers' names joined by ",".
  std::string receiverNames;
  MsgTables tables;
  // Entries joined by "|", each five pieces joined by "/": file name,
  // file size, (not stored), file GUID, file type.
  std::string attachments;
};

// The database dialects of the table statements.
enum class MsgDialect { None, Mysql, SqlServer, Oracle };

class MessageDB {
 public:
  // On the process's DBManager and SysDataMgr, or those given (tests).
  MessageDB();
  MessageDB(WexCommon::DBManager& db, WexCommon::SysDataMgr& sys);

  // A GID for a row the server names itself (receipts, attachments): a
  // GUID whose text grows with the time it was made, so new rows go to the
  // end of a table kept in GID order.
  static std::string RowGid();
  // "YYYYMM" (UTC) of a send date in microseconds.
  static std::string MonthOf(int64_t sendDateMicros);
  // The three tables of a month; false for a month that is not six digits.
  static bool TablesOfMonth(const std::string& month, MsgTables& tables);
  // The dialect of a database type: mysql, mariadb; dm, dm7, sqlserver,
  // kdb, kingbase; oracle, oracle11g. Compared exactly.
  static MsgDialect DialectOf(const std::string& dbtype);
  // The statement that creates one table; empty for MsgDialect::None.
  static std::string MsgTableStatement(MsgDialect dialect, const std::string& table);
  static std::string MsgReceTableStatement(MsgDialect dialect, const std::string& table);
  static std::string MsgAttachmentTableStatement(MsgDialect dialect, const std::string& table);

  // Stores the message, its receipts (one per receiver, duplicates in any
  // case once) and its attachments, creating the month's tables when an
  // insert misses them. Every row is tried; false, with a log line, when
  // any of them failed.
  bool NewMsg(const std::string& tenantId, const MsgDBRecord& record);
  // The rows NewMsg stores, in its order (the message, the receipts, the
  // attachments), for the storing stage; false when the tables are not one
  // month's.
  static bool MsgRows(const MsgDBRecord& record, std::vector<WexCommon::StoreStage::Row>& rows,
                      std::vector<std::string>* receiptReceivers = nullptr);
  bool CreateAllTable(const std::string& tenantId, const MsgTables& tables);
  bool CreateMsgTable(const std::string& tenantId, const std::string& table);
  bool CreateMsgReceTable(const std::string& tenantId, const std::string& table);
  bool CreateMsgAttachmentTable(const std::string& tenantId, const std::string& table);

  // ---- queries of one month's tables -------------------------------------------
  // The sender, one receiver per receipt row and, when asked, the stored
  // send date (microseconds); false when the month holds no receipt of it.
  bool GetMsgInfo(const std::string& tenantId, const std::string& month, const std::string& msgId,
                  std::vector<std::string>& receivers, std::string& sender,
                  std::string* sendDate = nullptr);
  // Mode 1: only receivers who opened it on some platform. False when the
  // query failed (no list is known).
  bool GetMsgReceiver(const std::string& tenantId, const std::string& month,
                      const std::string& msgId, int32_t mode, std::vector<std::string>& receivers);
  // Whether the user sent or received the message; none when the query
  // failed (neither is known).
  std::optional<bool> IsMsgSendOrRecv(const std::string& tenantId, const std::string& month,
                                      const std::string& msgId, const std::string& userId);
  bool GetMsgSender(const std::string& tenantId, const std::string& month, const std::string& msgId,
                    std::string& senderId, std::string& senderName);
  bool GetMsgAttachmentGuid(const std::string& tenantId, const std::string& month,
                            const std::string& msgId, std::string& fileGuid);
  bool SetMsgStatus(const std::string& tenantId, const std::string& month, const std::string& msgId,
                    int32_t status);
  // Device type "6" sets the web open date, "4" and "5" the mobile one, any
  // other the pc one.
  bool SetMsgOpenDate(const std::string& tenantId, const std::string& month,
                      const std::string& msgId, const std::string& receiverId,
                      const std::string& deviceType, int64_t openDate);

  // ---- what a pending notice names ------------------------------------------------
  // Which of the ids have an unrevoked row among the month's messages
  // (one-to-one and mass messages), or among the tenant's group messages;
  // the ids found are added upper-cased (ids compare as the tables'
  // collation does). A missing table holds no row. False when the
  // database did not answer: then nothing is known of any of them.
  bool KeptMsgIds(const std::string& tenantId, const std::string& month, const std::vector<std::string>& ids,
                  std::set<std::string>& kept);
  bool KeptGroupMsgIds(const std::string& tenantId, const std::vector<std::string>& ids, std::set<std::string>& kept);

  // ---- favourites ------------------------------------------------------------------
  bool AddCollectMsg(const std::string& tenantId, const std::string& id, const std::string& userId,
                     const std::string& senderId, const std::string& senderName,
                     const std::string& content, const std::string& contentType,
                     const std::string& createDate, const std::string& source);
  int32_t GetCollectMsgCount(const std::string& tenantId, const std::string& userId);
  // UCM_ID, UCM_SENDERID, UCM_SENDERNAME, UCM_CONTENTTYPE, UCM_CREATEDATE,
  // UCM_SOURCE, UCM_CONTENT.
  bool GetCollectMsgs(const std::string& tenantId, const std::string& userId, DBIO::Rows& rows);
  bool DelCollectMsg(const std::string& tenantId, const std::string& userId, const std::string& id);

 private:
  MsgDialect dialect() const;
  bool keptIds(const std::string& tenantId, const std::string& table, const std::vector<std::string>& ids,
               std::set<std::string>& kept);
  enum class InsertOutcome { Stored, StoredInNewTables, Failed, TablesNotMade, FailedAgain };
  // Inserts once; when the table is missing, creates the month's tables and
  // inserts again. code is the last insert's.
  InsertOutcome insertCreating(const std::string& tenantId, const MsgTables& tables,
                               const std::string& statement, int32_t& code);

  WexCommon::DBManager* db_;
  WexCommon::SysDataMgr* sys_;
};

using WexCommon::CutToChars;
// The decimal number of a text as the tables take it: leading digits (with
// blanks and a sign before them), 0 when none, clamped to the 32-bit range.
std::string IntColumn(const std::string& text);
std::string BigIntColumn(const std::string& text);

}  // namespace VOMessageServer
}  // namespace TorvikServer
