#include "GroupDB.h"

#include "common/DBManager.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOGroupServer {

using WexCommon::SqlQuoted;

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
  const DBIO::Row& r = rows.front();
  row = GroupRow{r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12]};
  members.clear();
  members.reserve(rows.size());
  for (const DBIO::Row& m : rows)
    if (m.size() >= 17 && !m[13].empty()) members.push_back(MemberRow{m[14], m[15], m[16]});
  return true;
}

bool GroupDB::GetGroupMsgSender(const std::string& tenantId, const std::string& msgId,
                                std::string& senderId, int64_t& sendDate) const {
  if (tenantId.empty() || msgId.empty()) return false;
  DBIO::Row row;
  db_.SelectDataRow(tenantId, "SELECT SEND_ID, SEND_DATE FROM im_group_msg WHERE GID = " + SqlQuoted(msgId),
                    row);
  if (row.size() < 2) return false;
  senderId = row[0];
  sendDate = WexCommon::ParseLeadingInt(row[1]);
  return true;
}

bool GroupDB::GetGroupMsgFileGuids(const std::string& tenantId, const std::string& msgId,
                                   std::string& guids) const {
  if (tenantId.empty() || msgId.empty()) return false;
  DBIO::Rows rows;
  if (!db_.SelectData(tenantId, "SELECT FILEGUID FROM im_group_msg_attachment WHERE MSGID = " + SqlQuoted(msgId),
                      rows) ||
      rows.empty())
    return false;
  for (const DBIO::Row& r : rows) {
    if (!r.empty()) guids += r[0];
    guids += ',';
  }
  return true;
}

bool GroupDB::SetGroupMsgRevoked(const std::string& tenantId, const std::string& msgId) const {
  if (tenantId.empty() || msgId.empty()) return false;
  return db_.UpdateData(tenantId, "UPDATE im_group_msg SET MSGSTATUS = 1 WHERE GID = " + SqlQuoted(msgId));
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
