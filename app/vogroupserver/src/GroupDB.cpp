/*
 * Reads and changes groups, their members and group messages in the database of the given tenant.
 * Reads fill out parameters, which stay as they were when the method returns false; whether a
 * missing row counts as failure differs from method to method. The statement builders touch no
 * database: they return text that a caller can collect and hand to Write, which runs the list in
 * one transaction. Values are put through SqlQuoted on their way into a statement, except for
 * three numbers of a new group on some databases.
 */
#include "GroupDB.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/DBManager.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::SqlQuoted;

// Checks that a text is a 32-bit decimal number and writes it in plain form: "+007" becomes "7"
// and "-0" becomes "0". An empty text gives emptyValue, unchecked, or false when that is null. On
// false, out is not changed.
bool AsDecimalInt(const std::string& text, std::string& out, const char* emptyValue) {
  if (text.empty()) {
    if (!emptyValue) return false;
    out = emptyValue;
    return true;
  }
  std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
  // A sign alone is refused. Ten digits are as many as 2147483647 has, and the limit also keeps
  // strtoll from overflowing. Leading zeros count too, so eleven digits are refused even if their
  // value is 1.
  if (at == text.size() || text.size() - at > 10) return false;
  for (std::size_t i = at; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  // Ten digits can still be too large: "2147483648" passes the length check and is refused here.
  if (value < INT32_MIN || value > INT32_MAX) return false;
  out = std::to_string(value);
  return true;
}

// A null pointer selects the process-wide manager.
GroupDB::GroupDB(WexCommon::DBManager* db) : db_(db ? *db : WexCommon::DBManager::instance()) {}

bool GroupDB::GetGroupRow(const std::string& tenantId, const std::string& groupId, GroupRow& row) const {
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId,
                      "SELECT GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, GROUP_CREATE_NAME, "
                      "GROUP_CREATE_DATE, GROUP_VISITER_ACE, GROUP_JOIN_ACE, GROUP_TAG, GROUP_PHOTO, "
                      "GROUP_USERCOUNT, GROUP_ORDER_ID, GROUP_STATUS FROM hs_group WHERE GROUP_ID = " +
                          SqlQuoted(groupId),
                      rows) ||
      rows.empty() || rows.front().size() < 13)
    return false;
  const DBIO::Row& r = rows.front();
  // The columns are matched to GroupRow by position, so the order in the SELECT and the order of
  // the struct's fields have to change together.
  row = GroupRow{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12]};
  return true;
}

bool GroupDB::GetGroupMembers(const std::string& tenantId, const std::string& groupId,
                              std::vector<MemberRow>& members) const {
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId,
                      "SELECT USER_ID, USER_NICK, JOIN_ROLE FROM hs_group_member WHERE GROUP_ID = " +
                          SqlQuoted(groupId),
                      rows))
    return false;
  // The list is emptied only once the query has succeeded. A group without members, or one that
  // does not exist, gives true and an empty list, unlike GetGroupRow, which needs a row.
  members.clear();
  members.reserve(rows.size());
  for (const DBIO::Row& r : rows) {
    if (r.size() < 3) continue;
    members.push_back(MemberRow{r[0], r[1], r[2]});
  }
  return true;
}

bool GroupDB::GetGroupWithMembers(const std::string& tenantId, const std::string& groupId, GroupRow& row,
                                  std::vector<MemberRow>& members) const {
  DBIO::Rows rows;
  // A group without members gives one row whose member columns are NULL,
  // which read as empty texts; MEMBER_ID is never empty in a member's row.
  if (!db_.SelectData(tenantId,
                      "SELECT g.GROUP_NAME, g.GROUP_DESC, g.GROUP_TYPE, g.GROUP_CREATE_ID, g.GROUP_CREATE_NAME, "
                      "g.GROUP_CREATE_DATE, g.GROUP_VISITER_ACE, g.GROUP_JOIN_ACE, g.GROUP_TAG, g.GROUP_PHOTO, "
                      "g.GROUP_USERCOUNT, g.GROUP_ORDER_ID, g.GROUP_STATUS, m.MEMBER_ID, m.USER_ID, m.USER_NICK, "
                      "m.JOIN_ROLE FROM hs_group g LEFT JOIN hs_group_member m ON m.GROUP_ID = g.GROUP_ID "
                      "WHERE g.GROUP_ID = " +
                          SqlQuoted(groupId),
                      rows) ||
      rows.empty() || rows.front().size() < 17)
    return false;
  // The join repeats the group's 13 columns in every row, so the first row is enough for them:
  // three members give three rows with the same group part.
  const DBIO::Row& r = rows.front();
  row = GroupRow{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12]};
  members.clear();
  members.reserve(rows.size());
  // Column 13 is MEMBER_ID, the sign of a real member. For a group without members the single row
  // has it empty, so the list stays empty and the result is still true.
  for (const DBIO::Row& m : rows)
    if (m.size() >= 17 && !m[13].empty()) members.push_back(MemberRow{m[14], m[15], m[16]});
  return true;
}

bool GroupDB::GetMemberRole(const std::string& tenantId, const std::string& groupId,
                            const std::string& userId, std::string& role, bool& found) const {
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId,
                      "SELECT JOIN_ROLE FROM hs_group_member WHERE GROUP_ID = " + SqlQuoted(groupId) +
                          " AND USER_ID = " + SqlQuoted(userId),
                      rows))
    return false;
  // There are three outcomes: false when the query failed, true with found false when the user is
  // no member, and true with the role, which may itself be empty. Callers must look at found
  // before they use the role.
  found = !rows.empty() && !rows.front().empty();
  role = found ? rows.front()[0] : std::string();
  return true;
}

bool GroupDB::CountGroups(const std::string& tenantId, int64_t& count) const {
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId, "SELECT COUNT(*) FROM hs_group", rows) || rows.empty() || rows.front().empty())
    return false;
  count = WexCommon::ParseLeadingInt(rows.front()[0]);
  return true;
}

// The statement is run as given, so the caller has to quote the values in it.
bool GroupDB::Select(const std::string& tenantId, const std::string& statement, DBRows& rows) const {
  return db_.SelectData(tenantId, statement, rows);
}

// The statements stand or fall together, so their order matters only where one depends on another.
bool GroupDB::Write(const std::string& tenantId, const std::vector<std::string>& statements,
                    int* failedAt) const {
  return db_.ExecInTransaction(tenantId, statements, failedAt);
}

std::string GroupDB::InsertGroupStatement(const std::string& dbType, const std::string& groupId,
                                          const std::string& name, const std::string& desc,
                                          const std::string& type, const std::string& ownerId,
                                          const std::string& ownerName, const std::string& date,
                                          const std::string& visitorAce, const std::string& joinAce,
                                          const std::string& tag, const std::string& picture,
                                          const std::string& userCount) {
  // The names are compared exactly, in lower case; any other database type gets the numbers
  // without quotes.
  const bool quoted = dbType == "mysql" || dbType == "mariadb";
  // Without quotes the text goes into the statement as it is, so callers must pass a checked
  // number such as AsDecimalInt gives. An empty text would leave nothing between two commas.
  auto number = [quoted](const std::string& v) { return quoted ? SqlQuoted(v) : v; };
  // A new group always starts with status '1'. GROUP_ORDER_ID is not listed, so the table's
  // default applies. The user count is quoted for every database, unlike the other numbers.
  return "INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, "
         "GROUP_CREATE_NAME, GROUP_CREATE_DATE, GROUP_VISITER_ACE, GROUP_JOIN_ACE, GROUP_TAG, GROUP_PHOTO, "
         "GROUP_USERCOUNT, GROUP_STATUS) VALUES (" +
         SqlQuoted(groupId) + ", " + SqlQuoted(name) + ", " + SqlQuoted(desc) + ", " + number(type) + ", " +
         SqlQuoted(ownerId) + ", " + SqlQuoted(ownerName) + ", " + SqlQuoted(date) + ", " + number(visitorAce) +
         ", " + number(joinAce) + ", " + SqlQuoted(tag) + ", " + SqlQuoted(picture) + ", " + SqlQuoted(userCount) +
         ", '1')";
}

std::string GroupDB::InsertMemberStatement(const std::string& groupId, const std::string& userId,
                                           const std::string& nick, const std::string& joinDate) {
  // Each call makes a new random MEMBER_ID, so two calls with the same arguments give different
  // statements. GetGroupWithMembers relies on this id not being empty. JOIN_ROLE is left to the
  // table's default.
  return "INSERT INTO hs_group_member (MEMBER_ID, GROUP_ID, USER_ID, USER_NICK, JOIN_DATE, JOIN_TYPE, "
         "MSG_NOTIFY_FLAG) VALUES (" +
         SqlQuoted(WexUtils::Utils::instance().randUuidToString()) + ", " + SqlQuoted(groupId) + ", " +
         SqlQuoted(userId) + ", " + SqlQuoted(nick) + ", " + SqlQuoted(joinDate) + ", '1', '0')";
}

std::string GroupDB::DeleteMemberStatement(const std::string& groupId, const std::string& userId) {
  return "DELETE FROM hs_group_member WHERE GROUP_ID = " + SqlQuoted(groupId) + " AND USER_ID = " +
         SqlQuoted(userId);
}

std::string GroupDB::DeleteAllMembersStatement(const std::string& groupId) {
  // Removes the members only; the group's own row needs DeleteGroupStatement as well, and one
  // Write with both keeps the two tables in step.
  return "DELETE FROM hs_group_member WHERE GROUP_ID = " + SqlQuoted(groupId);
}

std::string GroupDB::DeleteGroupStatement(const std::string& groupId) {
  return "DELETE FROM hs_group WHERE GROUP_ID = " + SqlQuoted(groupId);
}

bool GroupDB::GetGroupMsgSender(const std::string& tenantId, const std::string& msgId,
                                std::string& senderId, int64_t& sendDate, std::string* groupId) const {
  // An empty tenant or message id is answered without a query.
  if (tenantId.empty() || msgId.empty()) return false;
  // Every back end answers SelectData; the ODBC kinds give no single row.
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId, "SELECT SEND_ID, SEND_DATE, GROUP_ID FROM im_group_msg WHERE GID = " + SqlQuoted(msgId),
                      rows) ||
      rows.empty() || rows.front().size() < 3)
    return false;
  const DBIO::Row& row = rows.front();
  // A message that is not found gives false just as a failed query does, and the out parameters
  // are then left alone.
  senderId = row[0];
  sendDate = WexCommon::ParseLeadingInt(row[1]);
  // The group id is optional; callers that do not need it pass null.
  if (groupId) *groupId = row[2];
  return true;
}

bool GroupDB::GetGroupMsgFileGuids(const std::string& tenantId, const std::string& msgId,
                                   std::string& guids) const {
  if (tenantId.empty() || msgId.empty()) return false;
  DBIO::Rows rows;
  // A message without attachments also gives false, so the result does not tell it from a failed
  // query.
  if (!db_.SelectData(tenantId, "SELECT FILEGUID FROM im_group_msg_attachment WHERE MSGID = " + SqlQuoted(msgId),
                      rows) ||
      rows.empty())
    return false;
  for (const DBIO::Row& r : rows) {
    // The ids are appended to what guids already holds, each followed by a comma: two files A and
    // B add "A,B,". Callers start with an empty text and must expect the comma at the end.
    if (!r.empty()) guids += r[0];
    guids += ',';
  }
  return true;
}

bool GroupDB::SetGroupMsgRevoked(const std::string& tenantId, const std::string& msgId) const {
  if (tenantId.empty() || msgId.empty()) return false;
  // The row is marked, not deleted, so GetGroupMsgSender still finds a revoked message.
  return db_.UpdateData(tenantId, "UPDATE im_group_msg SET MSGSTATUS = 1 WHERE GID = " + SqlQuoted(msgId));
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
