// The group server's statements on a tenant's group tables: a group's row and
// its members (hs_group, hs_group_member) and the queries of the group
// message revoke (im_group_msg, im_group_msg_attachment). They run on the
// tenant's pool through the database manager; every value is written as a
// quoted literal (EscapeSqlQuote, the sessions run with NO_BACKSLASH_ESCAPES).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {
class DBManager;
}
namespace VOGroupServer {

// A group's row, in the column order it is read in.
struct GroupRow {
  std::string name;        // GROUP_NAME
  std::string desc;        // GROUP_DESC
  std::string type;        // GROUP_TYPE
  std::string createId;    // GROUP_CREATE_ID, the owner
  std::string createName;  // GROUP_CREATE_NAME
  std::string createDate;  // GROUP_CREATE_DATE, microseconds
  std::string visiterAce;  // GROUP_VISITER_ACE
  std::string joinAce;     // GROUP_JOIN_ACE
  std::string tag;         // GROUP_TAG
  std::string photo;       // GROUP_PHOTO
  std::string userCount;   // GROUP_USERCOUNT, the capacity
  std::string orderId;     // GROUP_ORDER_ID
  std::string status;      // GROUP_STATUS, "1" for a live group
};

// One member row: USER_ID, USER_NICK, JOIN_ROLE ("1" an administrator).
struct MemberRow {
  std::string userId;
  std::string nick;
  std::string role;
};

class GroupDB {
 public:
  // db null: the process-wide manager.
  explicit GroupDB(WexCommon::DBManager* db = nullptr);

  // The group's row; false when the query failed or found none.
  bool GetGroupRow(const std::string& tenantId, const std::string& groupId, GroupRow& row) const;
  // The members in the order the database returns them; false when the
  // query failed (no pool for the tenant included), true with no row for a
  // group without members.
  bool GetGroupMembers(const std::string& tenantId, const std::string& groupId,
                       std::vector<MemberRow>& members) const;

  // The row and the members in one statement: false when the query failed
  // or the group has no row; members empty for a group without any.
  bool GetGroupWithMembers(const std::string& tenantId, const std::string& groupId, GroupRow& row,
                           std::vector<MemberRow>& members) const;

  // ---- group messages ------------------------------------------------------------
  // Sender and send date of a stored message; false (the outputs unchanged)
  // for an empty id, no such message, no pool or a failed query.
  bool GetGroupMsgSender(const std::string& tenantId, const std::string& msgId, std::string& senderId,
                         int64_t& sendDate) const;
  // Appends each attachment's file GUID and a comma to guids ("g1,g2,");
  // false (guids unchanged) when the message has none, for an empty id, no
  // pool or a failed query.
  bool GetGroupMsgFileGuids(const std::string& tenantId, const std::string& msgId,
                            std::string& guids) const;
  // Marks the message revoked (MSGSTATUS 1); false for an empty id, no pool
  // or a failed statement. No matching row is a success.
  bool SetGroupMsgRevoked(const std::string& tenantId, const std::string& msgId) const;

 private:
  WexCommon::DBManager& db_;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
