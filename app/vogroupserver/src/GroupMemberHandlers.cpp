// Who belongs to a group and what each member may do: quitting (402),
// removing members (418), the administrator role (409), nicknames (456) and
// the shielding flags (411). Reads and checks come first, the writes of one
// request run in one transaction, and the notices and the reply follow the
// commit.
#include "GroupHandlers.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

using WexCommon::CompareNoCase;
using WexCommon::SqlQuoted;

}  // namespace

// ---- 402 ------------------------------------------------------------------------------

void QuitGroupHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string ssid = tenant();
  std::string role;
  bool found = false;
  // Only whether a row exists matters here, not the role. A failed query and a missing row are
  // both answered with 912, unlike checkMember, which gives 501 for the failure.
  if (!groupDB().GetMemberRole(ssid, groupId, requester(), role, found) || !found) {
    sendErrorReply(912);
    return;
  }
  // Read before the delete, so the list still holds the one who quits; fanOut skips that entry and
  // reaches their other devices separately.
  std::vector<MemberRow> members;
  if (!loadMembers(groupId, members)) return;
  if (members.size() == 1) {
    GroupRow row;
    if (!loadGroup(groupId, row)) return;
    // The last member of a group of type "2" takes the group with him.
    if (row.type == "2") {
      // A failed write has sent its 501 already. On success the reply is all that goes out, with
      // no quit notice.
      if (write({GroupDB::DeleteAllMembersStatement(groupId), GroupDB::DeleteGroupStatement(groupId)}))
        reply({groupId, getParam(1)});
      // Returns whether or not the write succeeded, so the single delete below does not run as
      // well. In a group of another type the last member does reach that delete, and the group's
      // row stays.
      return;
    }
  }
  if (!write({GroupDB::DeleteMemberStatement(groupId, requester())})) return;
  const std::string operTime = WexCommon::NowMicrosText();
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyMemberQuit(receiver, ssid, requester(), ssid, operTime, mask);
  });
  reply({groupId, getParam(1)});
}

// ---- 418 ------------------------------------------------------------------------------

void RemoveGroupMemberHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string ssid = tenant();
  GroupRow row;
  std::vector<MemberRow> members;
  // The members are read ahead of the delete, because the list of those who remain is worked out
  // from them afterwards.
  if (!loadGroup(groupId, row) || !checkOwnerOrAdmin(groupId, row) || !loadMembers(groupId, members)) return;
  // Only the owner is protected; administrators may remove each other.
  std::vector<std::string> removed, statements;
  for (const std::string& item : utils_->splitString(getProperty("ssid1_userinfos"), "|")) {
    // Entries may be "id;nick" or a bare id: without a semicolon find gives npos and substr takes
    // the whole entry, so "u1;Ann" gives u1 and "u2" gives u2.
    const std::string userId = item.substr(0, item.find(';'));
    // An entry naming the owner is passed over without an error, and the rest of the list is still
    // carried out.
    if (userId.empty() || CompareNoCase(userId, row.createId) == 0) continue;
    removed.push_back(userId);
    statements.push_back(GroupDB::DeleteMemberStatement(groupId, userId));
  }
  if (!statements.empty() && !write(statements)) return;
  // Removed users are taken out with case ignored, since their ids are spelled as the client sent
  // them: from A, B and C, removing "b" leaves A and C. They then get their own notice and not the
  // one for the remaining members.
  std::vector<MemberRow> remaining;
  for (const MemberRow& m : members) {
    bool gone = false;
    for (const std::string& r : removed) gone = gone || CompareNoCase(r, m.userId) == 0;
    if (!gone) remaining.push_back(m);
  }
  const std::string operTime = WexCommon::NowMicrosText();
  for (const std::string& r : removed) NotifyRemovedFromGroup(r, ssid, operTime);
  // fanOut notifies the requester's other devices whatever the list holds, so administrators who
  // remove themselves get both kinds of notice.
  fanOut(remaining, [&](const std::string& receiver, int32_t mask) {
    NotifyMembersRemoved(receiver, ssid, operTime, mask);
  });
  reply({groupId, getParam(1)});
}

// ---- 409 ------------------------------------------------------------------------------

void SetGroupAdminHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string roleValue = getParam(1);
  std::string users = getProperty("Users");
  while (!users.empty() && users.back() == '|') users.pop_back();
  // Builds the list for the IN clause: "u1|u2|" becomes two quoted ids with a comma between them.
  std::string quotedIds;
  for (const std::string& id : utils_->splitString(users, "|")) {
    if (id.empty()) continue;
    if (!quotedIds.empty()) quotedIds += ", ";
    quotedIds += SqlQuoted(id);
  }
  // An empty IN list is not valid SQL, so a request that names nobody is refused before anything
  // is read.
  if (quotedIds.empty()) {
    sendErrorReply(201);
    return;
  }
  GroupRow row;
  std::vector<MemberRow> members;
  if (!loadGroup(groupId, row) || !checkOwner(row) || !loadMembers(groupId, members)) return;
  // The role is stored as sent; "1" is the value that checkOwnerOrAdmin accepts as an
  // administrator. One statement covers all the ids, and an id with no row in the group simply
  // matches nothing.
  if (!write({"UPDATE hs_group_member SET JOIN_ROLE = " + SqlQuoted(roleValue) + " WHERE GROUP_ID = " +
              SqlQuoted(groupId) + " AND USER_ID IN (" + quotedIds + ")"}))
    return;
  GroupEventInfo info;
  info.groupId = groupId;
  info.groupName = row.name;
  const std::string ssid = tenant();
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyMemberRoleChanged(receiver, ssid, roleValue, info, mask);
  });
  // Built step by step instead of through reply(), because the Users property has to be set before
  // the response is sent. It goes back as received, with the trailing bars that were cut for the
  // query.
  beginReply();
  addParam(groupId);
  addParam(roleValue);
  setProperty("Users", getProperty("Users"));
  sendResponse();
}

// ---- 456 ------------------------------------------------------------------------------

void SetGroupMemberNickHandler::HandleBody() {
  if (!hasParams(2)) return;
  const std::string groupId = getParam(0);
  const std::string memberId = getParam(1);
  const std::string nickname = getParam(2);
  GroupRow row;
  if (!loadGroup(groupId, row)) return;
  const bool self = isRequester(memberId);
  if (row.type == "2") {
    // In a group of type "2" a nickname is its member's own affair.
    if (!self) {
      sendErrorReply(912);
      return;
    }
  } else if (!isRequester(row.createId) && !self) {
    // Reached when the requester is neither the owner nor the member being renamed, so their own
    // role decides. No row in the group gives 501 here, a role other than "1" gives 912.
    std::string role;
    bool found = false;
    if (!groupDB().GetMemberRole(tenant(), groupId, requester(), role, found) || !found) {
      sendErrorReply(501);
      return;
    }
    if (role != "1") {
      sendErrorReply(912);
      return;
    }
  }
  // Loaded before the update, so a failed read is answered with 501 while the nickname is still
  // unchanged.
  std::vector<MemberRow> members;
  if (!loadMembers(groupId, members)) return;
  if (!write({"UPDATE hs_group_member SET USER_NICK = " + SqlQuoted(nickname) + " WHERE GROUP_ID = " +
              SqlQuoted(groupId) + " AND USER_ID = " + SqlQuoted(memberId)}))
    return;
  const std::string ssid = tenant();
  const std::string now = WexCommon::NowMicrosText();
  fanOut(members, [&](const std::string& receiver, int32_t mask) {
    NotifyMemberNickChanged(ssid, receiver, mask, groupId, row.name, memberId, nickname, now, requester());
  });
  reply({groupId, memberId, nickname});
}

// ---- 411 ------------------------------------------------------------------------------

void SetGroupShieldingMsgandler::HandleBody() {
  // Works from the Data property alone, a list of "group;flag" entries. "g1;1|g2|g3;" yields one
  // statement, for g1: g2 has no semicolon and g3 no flag.
  std::vector<std::string> statements;
  for (const std::string& item : utils_->splitString(getProperty("Data"), "|")) {
    const auto cut = item.find(';');
    if (cut == std::string::npos || cut + 1 == item.size()) continue;
    // USER_ID is fixed to the requester, so a request can change no one else's flag; a group they
    // are not in matches no row, which is why no membership check precedes this.
    statements.push_back("UPDATE hs_group_member SET MSG_NOTIFY_FLAG = " + SqlQuoted(item.substr(cut + 1)) +
                         " WHERE USER_ID = " + SqlQuoted(requester()) +
                         " AND GROUP_ID = " + SqlQuoted(item.substr(0, cut)));
  }
  // The flags of all listed groups change together or not at all. With no usable entry nothing is
  // written, yet the request is answered as a success and the notice follows.
  if (!statements.empty() && !write(statements)) return;
  reply({});
  NotifyShieldingChanged();
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
