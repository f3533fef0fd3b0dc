/*
 * Runs MessageDB against a real tenant database and reads the rows back with plain SQL, so that a
 * test does not rely on the code it checks. The fixture sets up tenant T1, and sample messages
 * dated in February 2024 go through NewMsg into the im_msg, im_msg_rece and im_msg_attachment
 * tables of month 202402. The tests cover making those tables, row order, values fitted to their
 * columns, partial failures, queries and favourites. The last two tests need no database: they
 * check statement texts, month names and the column helpers alone.
 */
#include "MessageDB.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/BackendRig.h"
#include "support/SampleMessage.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::VOMessageServer;
using backendtest::BackendRig;
using backendtest::LogCapture;
using TorvikServer::WexCommon::SysDataOptions;

namespace {

// Each test gets a fresh fixture, so a test that needs the month's tables has to store a message
// first.
class MessageDBTest : public ::testing::Test {
 protected:
  // The manager must be initialised and T1 loaded before a test uses db; reloadTenant answers 0 on
  // success.
  MessageDBTest() : rig(SysDataOptions::message()), tenant(rig.addTenant("T1", "tenant one")), db(rig.db, rig.sys) {
    EXPECT_TRUE(rig.db.InitDBManager());
    EXPECT_EQ(0, rig.db.reloadTenant("T1"));
  }

  MsgDBRecord record(const std::string& id) const { return msgtest::sampleMessage(id, "T1"); }

  // One column of the message row.
  std::string column(const std::string& id, const std::string& name) const {
    // The id and the column name go into the SQL as they are, so pass only plain ones. A missing
    // row gives "<no row>", which keeps it apart from an empty column.
    const auto rows = tenant.query("SELECT " + name + " FROM im_msg_202402 WHERE GID = '" + id + "'");
    return rows.empty() ? "<no row>" : rows[0][0];
  }

  // Sorted by receiver, so that a comparison does not depend on the order of storing.
  std::vector<std::string> receipts(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& row :
         tenant.query("SELECT RECEIVEID FROM im_msg_rece_202402 WHERE MSGID = '" + id + "' ORDER BY RECEIVEID"))
      out.push_back(row[0]);
    return out;
  }

  // Keep this order: members are built as declared, and both tenant and db are made from rig,
  // which must also outlive them.
  BackendRig rig;
  const wextest::TestDatabase& tenant;
  MessageDB db;
};

TEST_F(MessageDBTest, TheFirstMessageOfAMonthMakesItsTables) {
  MsgDBRecord r = record("M1");
  // Entries part at '|', and the id ends at ';'. U2 is stored, "U3:skipped" has no ';' form and is
  // passed over, u2 equals U2 without regard to case, the empty entry gives nothing, and U4 counts
  // even without a name.
  r.receivers = "U2;Bob|U3:skipped|u2;Bob again||U4";
  // An attachment entry has five pieces: here the name a.txt, the size 10, x, the file guid G1 and
  // the type 1. The second entry has four and gives no row.
  r.attachments = "a.txt/10/x/G1/1|four/pieces/only/here";
  ASSERT_TRUE(db.NewMsg("T1", r));
  EXPECT_EQ("hello", column("M1", "CONTENT"));
  EXPECT_EQ(msgtest::kFebruary, column("M1", "SEND_DATE"));
  EXPECT_EQ("", column("M1", "SUBJECT")) << "a short content needs no summary";
  EXPECT_EQ((std::vector<std::string>{"U2", "U4"}), receipts("M1"))
      << "':' entries stored no receipt, a receiver in another case none more";
  const auto att = tenant.query("SELECT FILENAME, FILESIZE, FILEGUID, FILETYPE, SEND_DATE FROM "
                                "im_msg_attachment_202402 WHERE MSGID = 'M1'");
  ASSERT_EQ(1u, att.size()) << "the four-piece entry is skipped";
  EXPECT_EQ((std::vector<std::string>{"a.txt", "10", "G1", "1", "1706745600000000"}), att[0]);
  const auto create = tenant.query("SHOW CREATE TABLE im_msg_rece_202402");
  EXPECT_NE(std::string::npos, create[0][1].find("utf8mb4"));
  EXPECT_NE(std::string::npos, create[0][1].find("unique_msg_recv_id"));
}

// A month's rows stay in the order they came, whatever the clients' ids:
// each new message row and each receipt goes to the end of its table, not
// to a random page of it (which, once the month outgrows the database's
// buffer pool, costs a page read and write per row). The scans below read
// the tables in their stored order.
TEST_F(MessageDBTest, AMonthKeepsItsRowsInTheOrderTheyCame) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    // Random ids, because ids that happened to rise would scan in the same order even from a table
    // sorted by id.
    ids.push_back(TorvikServer::WexUtils::Utils::instance().randUuidToString());
    MsgDBRecord r = record(ids.back());
    r.receivers = "U2;Bob|U3;Carol";
    r.attachments = "a.txt/10/x/G" + std::to_string(i) + "/1";
    ASSERT_TRUE(db.NewMsg("T1", r));
  }
  // Folds neighbouring rows of one id into one entry, since each message has two receipts. Rows of
  // one message that lay apart would give its id twice and fail the comparison. An ORDER BY here
  // would defeat the test.
  auto scanned = [&](const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : tenant.query(sql))
      if (out.empty() || out.back() != row[0]) out.push_back(row[0]);
    return out;
  };
  // The second column in each query keeps an index on the id alone from answering it, which would
  // return the ids sorted instead of in the table's order.
  EXPECT_EQ(ids, scanned("SELECT GID, SEND_NAME FROM im_msg_202402"));
  EXPECT_EQ(ids, scanned("SELECT MSGID, NOTE FROM im_msg_rece_202402"));
  EXPECT_EQ(ids, scanned("SELECT MSGID, FILENAME FROM im_msg_attachment_202402"));
  // The message id stays as unique as it was.
  EXPECT_FALSE(db.NewMsg("T1", record(ids.front())));
  EXPECT_EQ("1", tenant.query("SELECT COUNT(*) FROM im_msg_202402 WHERE GID = '" + ids.front() + "'")[0][0]);
}

TEST_F(MessageDBTest, ValuesTheColumnsTakeInStrictMode) {
  const std::string smile = "\xF0\x9F\x98\x80";  // four bytes
  std::string longBody;
  for (int i = 0; i < 2500; ++i) longBody += smile;
  // The summary starts at 100 characters: 99 leave SUBJECT empty, while 100 give the first 96 and
  // "...", 99 in all. The Q1 row has quotes and closing backslashes, which would break the
  // statement or change the value if they were not escaped.
  const struct {
    const char* id;
    std::string content, senderName, msgFlag, msgType, subject, stored;
  } cases[] = {
      {"S99", std::string(99, 'a'), "Alice", "4", "1", "", std::string(99, 'a')},
      {"S100", std::string(100, 'b'), "Alice", "", "x", std::string(96, 'b') + "...", std::string(100, 'b')},
      {"Q1", "ends in \\", "O'Brien \\' x\\", "99999999999", "2", "", "ends in \\"},
  };
  for (const auto& c : cases) {
    MsgDBRecord r = record(c.id);
    r.content = c.content;
    r.senderName = c.senderName;
    r.msgFlag = c.msgFlag;
    r.msgType = c.msgType;
    ASSERT_TRUE(db.NewMsg("T1", r)) << c.id;
    EXPECT_EQ(c.subject, column(c.id, "SUBJECT")) << c.id;
    EXPECT_EQ(c.stored, column(c.id, "CONTENT")) << c.id;
    EXPECT_EQ(c.senderName, column(c.id, "SEND_NAME")) << c.id;
  }
  EXPECT_EQ("0", column("S100", "MSGFLAG")) << "an empty number";
  EXPECT_EQ("0", column("S100", "MSGTYPE")) << "no number";
  EXPECT_EQ("2147483647", column("Q1", "MSGFLAG")) << "clamped to the column";

  MsgDBRecord r = record("LONG");
  r.content = longBody;
  // The length is stored as the client gave it, 2,500 characters of four bytes making 10000,
  // although the stored content is cut shorter.
  r.contentLength = std::to_string(longBody.size());
  std::string names;
  // Thirty names with their commas make 199 characters, well past the 96 that are kept.
  for (int i = 0; i < 30; ++i) names += (i ? "," : "") + std::string("Name") + std::to_string(i);
  r.receiverNames = names;
  ASSERT_TRUE(db.NewMsg("T1", r));
  EXPECT_EQ(2000u * 4, column("LONG", "CONTENT").size()) << "cut at 2,000 characters, whole ones";
  // The summary's 96 are bytes, cut between whole characters: 24 characters of four bytes, then
  // the three dots.
  EXPECT_EQ(24u * 4 + 3, column("LONG", "SUBJECT").size());
  EXPECT_EQ("10000", column("LONG", "CONTENT_LENGTH"));
  EXPECT_EQ(names.substr(0, 96) + "...", column("LONG", "RECEIVER"));
}

TEST_F(MessageDBTest, AFailedReceiptCostsNoOtherRow) {
  // The first message makes the month's tables; without it there would be no table to put the
  // trigger on.
  ASSERT_TRUE(db.NewMsg("T1", record("FIRST")));
  tenant.exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON im_msg_rece_202402 FOR EACH ROW BEGIN "
      "IF NEW.RECEIVEID = 'BAD' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  LogCapture log;
  MsgDBRecord r = record("M2");
  r.receivers = "U2;Bob|BAD;Refused|U5;Eve";
  r.attachments = "f.bin/7/x/G7/2";
  // False does not mean that nothing was stored: the message row, the other two receipts and the
  // attachment stay, and only BAD's receipt is lost.
  EXPECT_FALSE(db.NewMsg("T1", r));
  EXPECT_EQ((std::vector<std::string>{"U2", "U5"}), receipts("M2"));
  EXPECT_EQ(1u, tenant.query("SELECT GID FROM im_msg_attachment_202402 WHERE MSGID = 'M2'").size());
  EXPECT_TRUE(log.contains("NewMsg: receipt of M2 for BAD not stored"));
  EXPECT_TRUE(log.contains("NewMsg: message M2 of tenant T1 stored without some of its rows"));
}

TEST_F(MessageDBTest, Queries) {
  MsgDBRecord r = record("M1");
  r.receivers = "U2;Bob|U3;Carol";
  r.attachments = "a.txt/10/x/G1/1";
  ASSERT_TRUE(db.NewMsg("T1", r));
  std::vector<std::string> receivers;
  std::string sender;
  std::string sendDate;
  ASSERT_TRUE(db.GetMsgInfo("T1", "202402", "M1", receivers, sender, &sendDate));
  EXPECT_EQ("U1", sender);
  EXPECT_EQ(tenant.query("SELECT SEND_DATE FROM im_msg_202402 WHERE GID = 'M1'")[0][0], sendDate);
  EXPECT_EQ(2u, receivers.size());
  EXPECT_FALSE(db.GetMsgInfo("T1", "202402", "none", receivers, sender));
  EXPECT_FALSE(db.GetMsgInfo("T1", "", "M1", receivers, sender));
  // The month becomes part of the table names, so anything but six digits has to be refused before
  // a statement is built.
  EXPECT_FALSE(db.GetMsgInfo("T1", "2024-2", "M1", receivers, sender)) << "not a month";
  EXPECT_FALSE(db.GetMsgInfo("T1", "202402 OR 1", "M1", receivers, sender));

  // Platform "5" puts the time 77 into the mobile column, OPEN_DATE_MOB.
  ASSERT_TRUE(db.SetMsgOpenDate("T1", "202402", "M1", "U3", "5", 77));
  receivers.clear();
  // With 1 only the receivers who have opened the message come back, here U3; with 0, as below,
  // both do.
  ASSERT_TRUE(db.GetMsgReceiver("T1", "202402", "M1", 1, receivers));
  EXPECT_EQ(std::vector<std::string>{"U3"}, receivers);
  EXPECT_EQ("77", tenant.query("SELECT OPEN_DATE_MOB FROM im_msg_rece_202402 WHERE RECEIVEID = 'U3'")[0][0]);
  receivers.clear();
  db.GetMsgReceiver("T1", "202402", "M1", 0, receivers);
  EXPECT_EQ(2u, receivers.size());

  // Three answers are possible: yes, no, and nullopt when the query itself failed.
  const std::optional<bool> yes(true), no(false);
  EXPECT_EQ(yes, db.IsMsgSendOrRecv("T1", "202402", "M1", "U1"));
  EXPECT_EQ(yes, db.IsMsgSendOrRecv("T1", "202402", "M1", "U2"));
  EXPECT_EQ(no, db.IsMsgSendOrRecv("T1", "202402", "M1", "U9"));
  // The quotes must stay part of the value; taken as SQL, the condition would hold for every row
  // and the answer would be yes.
  EXPECT_EQ(no, db.IsMsgSendOrRecv("T1", "202402", "M1", "' OR '1'='1"));
  // A query that fails tells nothing: its caller answers 501, not "no
  // receivers" or "no party".
  EXPECT_FALSE(db.GetMsgReceiver("T9", "202402", "M1", 0, receivers)) << "a tenant without a database";
  EXPECT_EQ(std::nullopt, db.IsMsgSendOrRecv("T9", "202402", "M1", "U1"));

  std::string id, name, guid;
  ASSERT_TRUE(db.GetMsgSender("T1", "202402", "M1", id, name));
  EXPECT_EQ("U1", id);
  EXPECT_EQ("Alice", name);
  ASSERT_TRUE(db.GetMsgAttachmentGuid("T1", "202402", "M1", guid));
  EXPECT_EQ("G1", guid);
  EXPECT_FALSE(db.GetMsgAttachmentGuid("", "202402", "M1", guid));
  ASSERT_TRUE(db.SetMsgStatus("T1", "202402", "M1", 1));
  EXPECT_EQ("1", column("M1", "MSGSTATUS"));
  EXPECT_FALSE(db.SetMsgStatus("T1", "x", "M1", 1));
  EXPECT_FALSE(db.NewMsg("nobody", record("M3"))) << "a tenant without a database";
}

// Favourites belong to the user who saved them: F1 to U1 and F2 to U9, though both come from
// sender U2. Quotes and backslashes must come back unchanged.
TEST_F(MessageDBTest, Favourites) {
  EXPECT_EQ(0, db.GetCollectMsgCount("T1", "U1"));
  ASSERT_TRUE(db.AddCollectMsg("T1", "F1", "U1", "U2", "Bob's", "it's \\ here", "text", "1700000000000000", "chat"));
  ASSERT_TRUE(db.AddCollectMsg("T1", "F2", "U9", "U2", "Bob", "x", "text", "1", "chat"));
  EXPECT_EQ(1, db.GetCollectMsgCount("T1", "U1"));
  DBIO::Rows rows;
  ASSERT_TRUE(db.GetCollectMsgs("T1", "U1", rows));
  ASSERT_EQ(1u, rows.size());
  // The content comes last in the row, after the type, the date and "chat", unlike the argument
  // order of AddCollectMsg.
  EXPECT_EQ((DBIO::Row{"F1", "U2", "Bob's", "text", "1700000000000000", "chat", "it's \\ here"}), rows[0]);
  // True says that the statement ran, not that a row went: F2 is not U1's, so nothing is deleted.
  EXPECT_TRUE(db.DelCollectMsg("T1", "U1", "F2"));
  EXPECT_EQ(1, db.GetCollectMsgCount("T1", "U9")) << "another user's favourite stays";
  EXPECT_TRUE(db.DelCollectMsg("T1", "U1", "F1"));
  EXPECT_EQ(0, db.GetCollectMsgCount("T1", "U1"));
}

// Type names match in exact case only, so "MySQL" has no dialect, and a dialect of None gives an
// empty statement. IF NOT EXISTS and backticks belong to the MySQL text and must not get into the
// SQL Server one.
TEST(MessageDBDialects, StatementTexts) {
  const struct {
    const char* type;
    MsgDialect dialect;
  } types[] = {{"mysql", MsgDialect::Mysql},      {"mariadb", MsgDialect::Mysql},     {"dm", MsgDialect::SqlServer},
               {"dm7", MsgDialect::SqlServer},    {"sqlserver", MsgDialect::SqlServer}, {"kdb", MsgDialect::SqlServer},
               {"kingbase", MsgDialect::SqlServer}, {"oracle", MsgDialect::Oracle},   {"oracle11g", MsgDialect::Oracle},
               {"MySQL", MsgDialect::None},       {"", MsgDialect::None}};
  for (const auto& t : types) EXPECT_EQ(t.dialect, MessageDB::DialectOf(t.type)) << t.type;
  const std::string sqlServer = MessageDB::MsgReceTableStatement(MsgDialect::SqlServer, "im_msg_rece_202402");
  EXPECT_EQ(0u, sqlServer.find("CREATE TABLE im_msg_rece_202402 (GID varchar(50) NOT NULL DEFAULT '', "));
  EXPECT_EQ(std::string::npos, sqlServer.find("IF NOT EXISTS"));
  EXPECT_EQ(std::string::npos, sqlServer.find('`'));
  const std::string oracle = MessageDB::MsgTableStatement(MsgDialect::Oracle, "im_msg_202402");
  EXPECT_NE(std::string::npos, oracle.find("SEND_DATE number(20) DEFAULT '0'"));
  EXPECT_NE(std::string::npos, oracle.find("CONTENT varchar2(2000) DEFAULT ''"));
  EXPECT_EQ(')', oracle.back());
  EXPECT_EQ("", MessageDB::MsgAttachmentTableStatement(MsgDialect::None, "x"));
  const std::string mysql = MessageDB::MsgAttachmentTableStatement(MsgDialect::Mysql, "im_msg_attachment_202402");
  EXPECT_NE(std::string::npos, mysql.find("CREATE TABLE IF NOT EXISTS `im_msg_attachment_202402`"));
  EXPECT_NE(std::string::npos, mysql.find("ENGINE=InnoDB DEFAULT CHARSET=utf8mb4"));

  MsgTables t;
  EXPECT_TRUE(MessageDB::TablesOfMonth("202402", t));
  EXPECT_EQ("im_msg_attachment_202402", t.attachment);
  for (const char* bad : {"20242", "2024021", "2024ab", "", "202402;"}) EXPECT_FALSE(MessageDB::TablesOfMonth(bad, t)) << bad;
  // Months change at midnight UTC: this value is 2024-02-01 00:00:00 in microseconds, and one
  // microsecond less is still January.
  EXPECT_EQ("202402", MessageDB::MonthOf(1706745600000000));
  EXPECT_EQ("202401", MessageDB::MonthOf(1706745599999999));
}

// CutToChars counts characters, not bytes: two characters of "a\xC3\xA4z" are three bytes.
// IntColumn reads the leading number, so " -12x" gives -12, and clamps to 32 bits, while
// BigIntColumn keeps 99999999999 whole.
TEST(MessageDBDialects, ColumnValues) {
  EXPECT_EQ("ab", CutToChars("abc", 2));
  EXPECT_EQ("abc", CutToChars("abc", 5));
  EXPECT_EQ("a\xC3\xA4", CutToChars("a\xC3\xA4z", 2));
  EXPECT_EQ("", CutToChars("abc", 0));
  EXPECT_EQ("0", IntColumn(""));
  EXPECT_EQ("-12", IntColumn(" -12x"));
  EXPECT_EQ("-2147483648", IntColumn("-99999999999"));
  EXPECT_EQ("99999999999", BigIntColumn("99999999999"));
}

}  // namespace
