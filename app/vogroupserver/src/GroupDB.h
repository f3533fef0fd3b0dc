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
using DBRows = std::vector<std::vector<std::string>>;

// A value that must be a decimal integer of 32 bits (an optional sign, then
// digits only) in its canonical form; empty counts as emptyValue. False for
// anything else.
bool AsDecimalInt(const std::string& text, std::string& out, const char* emptyValue = nullptr);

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

  // The user's JOIN_ROLE in the group: false when the query failed; found
  // false (role empty) when the user has no row in the group.
  bool GetMemberRole(const std::string& tenantId, const std::string& groupId, const std::string& userId,
                     std::string& role, bool& found) const;
  // The number of groups of the tenant; false when the count failed.
  bool CountGroups(const std::string& tenantId, int64_t& count) const;
  // Rows of a statement of the caller's; false when it failed.
  bool Select(const std::string& tenantId, const std::string& statement, DBRows& rows) const;
  // The statements in one transaction: all or nothing.
  bool Write(const std::string& tenantId, const std::vector<std::string>& statements,
             int* failedAt = nullptr) const;

  // ---- statements ----------------------------------------------------------------
  // A new group's row, GROUP_STATUS 1. MySQL and MariaDB (the type exactly
  // so) take every value quoted; the other types take the type and the two
  // access values as numbers, which the caller has checked to be decimal
  // integers (AsDecimalInt).
  static std::string InsertGroupStatement(const std::string& dbType, const std::string& groupId,
                                          const std::string& name, const std::string& desc,
                                          const std::string& type, const std::string& ownerId,
                                          const std::string& ownerName, const std::string& date,
                                          const std::string& visitorAce, const std::string& joinAce,
                                          const std::string& tag, const std::string& picture,
                                          const std::string& userCount);
  // A member row with a new MEMBER_ID, JOIN_TYPE 1 and shielding flag 0.
  static std::string InsertMemberStatement(const std::string& groupId, const std::string& userId,
                                           const std::string& nick, const std::string& joinDate);
  static std::string DeleteMemberStatement(const std::string& groupId, const std::string& userId);
  static std::string DeleteAllMembersStatement(const std::string& groupId);
  static std::string DeleteGroupStatement(const std::string& groupId);

  // ---- group messages ------------------------------------------------------------
  // Sender and send date of a stored message; false (the outputs unchanged)
  // for an empty id, no such message, no pool or a failed query.
  // groupId, when given, gets the message's group.
  bool GetGroupMsgSender(const std::string& tenantId, const std::string& msgId, std::string& senderId,
                         int64_t& sendDate, std::string* groupId = nullptr) const;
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
