// The commands that read groups and answer at once: the requester's groups
// (400), one group's details, administrators and members (405, 408, 416),
// its announcements (414, 415) and the requester's shielding flags (412).
// What one group holds is shown to its members only; every text of a
// user's in the XML lists is escaped.
#include "GroupHandlers.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

using WexCommon::EscapeXml;
using WexCommon::SqlQuoted;

// Member lists longer than this go out compressed.
constexpr std::size_t kPlainMemberListBytes = 4000;

// Appends one attribute with a leading space, so calls can follow an opening tag directly: name n4
// with value 1 adds " n4='1'". Only the value is escaped. The name goes in as it stands, so
// callers pass literals.
void attribute(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += "='";
  out += EscapeXml(value);
  out += '\'';
}

}  // namespace

// ---- 400 ------------------------------------------------------------------------------

void GetGroupListHandler::HandleBody() {
  DBRows rows;
  // The join on the requester's own member row limits the list to their groups and supplies their
  // own MSG_NOTIFY_FLAG. The subquery counts the JOIN_TYPE 1 rows of the whole group. The code
  // below reads columns by position, so a change to the select list must be carried through to the
  // r[] indexes.
  if (!query(
          "SELECT g.GROUP_ID, g.GROUP_NAME, g.GROUP_DESC, g.GROUP_TYPE, g.GROUP_CREATE_ID, g.GROUP_CREATE_NAME, "
          "g.GROUP_CREATE_DATE, g.GROUP_VISITER_ACE, g.GROUP_JOIN_ACE, g.GROUP_TAG, g.GROUP_PHOTO, "
          "g.GROUP_USERCOUNT, m.MSG_NOTIFY_FLAG, (SELECT COUNT(*) FROM hs_group_member c WHERE "
          "c.GROUP_ID = g.GROUP_ID AND c.JOIN_TYPE = 1) FROM hs_group g JOIN hs_group_member m ON "
          "m.GROUP_ID = g.GROUP_ID WHERE m.USER_ID = " +
              SqlQuoted(requester()) + " AND g.GROUP_STATUS = 1",
          rows))
    return;
  std::string body = "<l>";
  const std::string ssid = tenant();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // The query selects 14 columns and the highest index read below is r[13], so a shorter row is
    // skipped before it can be read out of range.
    if (r.size() < 14) continue;
    body += "<g";
    attribute(body, "s1", r[0]);
    attribute(body, "s2", r[1]);
    attribute(body, "n3", r[3]);
    attribute(body, "s4", r[4]);
    attribute(body, "s5", ssid);
    attribute(body, "s6", r[5]);
    attribute(body, "s7", r[10]);
    attribute(body, "n8", "0");
    attribute(body, "n9", "0");
    attribute(body, "n10", r[11]);
    attribute(body, "n11", "");
    attribute(body, "n12", r[7]);
    // The row's position in the result, from 0. A skipped row leaves a gap, and as the query has
    // no ORDER BY, a group's number may differ between calls.
    attribute(body, "n13", std::to_string(i));
    attribute(body, "s17", r[6]);
    attribute(body, "n18", r[13]);
    attribute(body, "n19", r[12]);
    // Description and tag travel as element text, not as attributes, but need the same escaping.
    body += "><s14></s14><s15>" + EscapeXml(r[2]) + "</s15><s16>" + EscapeXml(r[9]) + "</s16></g>";
  }
  body += "</l>";
  beginReply();
  setContent(body);
  setContentLength(static_cast<int64_t>(body.size()));
  sendResponse();
}

// ---- 405 ------------------------------------------------------------------------------

void GetGroupInfoHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  if (!checkMember(groupId)) return;
  GroupRow row;
  DBRows count;
  if (!loadGroup(groupId, row)) return;
  // COUNT without GROUP BY gives one row even when nothing matches, so a group with no such
  // members replies "0". An empty result is therefore handled like a failed query, with error 501.
  if (!groupDB().Select(tenant(),
                        "SELECT COUNT(*) FROM hs_group_member WHERE GROUP_ID = " + SqlQuoted(groupId) +
                            " AND JOIN_TYPE = 1",
                        count) ||
      count.empty() || count.front().empty()) {
    sendErrorReply(501);
    return;
  }
  beginReply();
  // These seven parameters have no names in the reply, so their order is what tells them apart.
  // New values are safer as properties.
  for (const std::string& p : {groupId, row.name, row.type, row.userCount, row.orderId, row.createDate,
                               count.front()[0]})
    addParam(p);
  setProperty("Desc", row.desc);
  setProperty("Pic", row.photo);
  setProperty("Note", "");
  setProperty("Tag", row.tag);
  setProperty("Flag", "");
  setProperty("OwID", row.createId);
  setProperty("OwSSID", tenant());
  setProperty("OwName", row.createName);
  setProperty("ViAce", row.visiterAce);
  setProperty("DSpace", "0");
  setProperty("USpace", "0");
  sendResponse();
}

// ---- 408 ------------------------------------------------------------------------------

void GetGroupAdminHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  std::vector<MemberRow> members;
  // The membership check comes first and short-circuits, so the member list is not loaded when it
  // fails.
  if (!checkMember(groupId) || !loadMembers(groupId, members, false)) return;
  std::string users;
  // Each id is followed by a bar, the last one too: u1 and u2 give "u1|u2|". Without
  // administrators the property is an empty string.
  for (const MemberRow& m : members)
    if (m.role == "1" && !m.userId.empty()) users += m.userId + "|";
  beginReply();
  addParam(groupId);
  setProperty("Users", users);
  sendResponse();
}

// ---- 416 ------------------------------------------------------------------------------

void GetGroupMemberHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  std::vector<MemberRow> members;
  if (!checkMember(groupId) || !loadMembers(groupId, members, false)) return;
  const std::string ssid = tenant();
  std::string body = "<l>";
  for (const MemberRow& m : members) {
    body += "<u";
    attribute(body, "s1", m.userId);
    attribute(body, "s2", ssid);
    attribute(body, "s3", m.nick);
    attribute(body, "n4", m.role);
    attribute(body, "n5", "0");
    body += " />";
  }
  body += "</l>";
  std::string zipped;
  // A body of exactly 4000 bytes stays plain; from 4001 compression is tried. If Compress fails,
  // the plain body is sent and DataZip says 0, so the flag matches what is really sent.
  const bool zip = body.size() > kPlainMemberListBytes && utils_->Compress(body, zipped);
  beginReply();
  addParam(groupId);
  setProperty("DataZip", zip ? "1" : "0");
  // The length must be taken from the bytes chosen here, not from the uncompressed list.
  const std::string& sent = zip ? zipped : body;
  setContent(sent);
  setContentLength(static_cast<int64_t>(sent.size()));
  sendResponse();
}

// ---- 412 ------------------------------------------------------------------------------

void GetGroupShieldingMsgHandler::HandleBody() {
  std::string flags, notMember;
  // There is no membership check up front: groups without a member row for the requester are
  // reported back in NExistID. Empty pieces, as in "g1||g2", are skipped. Each remaining id costs
  // one query, and a repeated id is answered again.
  for (const std::string& groupId : utils_->splitString(getProperty("Data"), "|")) {
    if (groupId.empty()) continue;
    std::string flag;
    DBRows rows;
    // A failed query ends the reply: the groups after it are not looked at.
    if (!query("SELECT MSG_NOTIFY_FLAG FROM hs_group_member WHERE USER_ID = " + SqlQuoted(requester()) +
                   " AND GROUP_ID = " + SqlQuoted(groupId),
               rows))
      return;
    // A group g1 with flag 1 adds "g1;1|" to the flags; an unmatched g2 adds "g2|" to the other
    // list.
    if (!rows.empty() && !rows.front().empty())
      flags += groupId + ";" + rows.front()[0] + "|";
    else
      notMember += groupId + "|";
  }
  beginReply();
  setProperty("Data", flags);
  setProperty("NExistID", notMember);
  sendResponse();
}

// ---- 414 ------------------------------------------------------------------------------

void GetGroupNoticeHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  if (!checkMember(groupId)) return;
  DBRows rows;
  // The join follows GROUP_NOTICEID, so only the group's current announcement is found, not its
  // earlier ones.
  if (!query("SELECT n.NOTICE_ID, n.USER_ID, n.USER_NAME, n.NOTICE_CONTENT, n.NOTICE_CREATE_DATE FROM "
             "hs_group g JOIN hs_group_notice n ON n.GROUP_ID = g.GROUP_ID AND n.NOTICE_ID = "
             "g.GROUP_NOTICEID WHERE g.GROUP_ID = " +
                 SqlQuoted(groupId),
             rows))
    return;
  beginReply();
  addParam(groupId);
  // With an announcement the reply has six parameters, without one only the group id and an empty
  // Notice. Having none is not an error here, unlike in 415.
  if (!rows.empty() && rows.front().size() >= 5) {
    const auto& r = rows.front();
    addParam(r[0]);
    addParam(r[1]);
    addParam(tenant());
    addParam(r[2]);
    addParam(r[4]);
    setProperty("Notice", r[3]);
  } else {
    setProperty("Notice", "");
  }
  sendResponse();
}

// ---- 415 ------------------------------------------------------------------------------

void GetGroupNoticeListHandler::HandleBody() {
  if (!hasParams(1)) return;
  const std::string groupId = getParam(0);
  if (!checkMember(groupId)) return;
  DBRows rows;
  // A group without announcements gets 501, the same as a failed query, so the list sent below
  // comes from at least one row, oldest first.
  if (!groupDB().Select(tenant(),
                        "SELECT NOTICE_ID, USER_ID, USER_NAME, NOTICE_CONTENT, NOTICE_CREATE_DATE FROM "
                        "hs_group_notice WHERE GROUP_ID = " +
                            SqlQuoted(groupId) + " ORDER BY NOTICE_CREATE_DATE",
                        rows) ||
      rows.empty()) {
    sendErrorReply(501);
    return;
  }
  std::string body = "<l>";
  for (const auto& r : rows) {
    if (r.size() < 5) continue;
    body += "<n";
    attribute(body, "s1", r[0]);
    attribute(body, "s2", r[1]);
    // The tenant goes under n3 here, while the lists of 400 and 416 carry it as s5 and s2.
    attribute(body, "n3", tenant());
    attribute(body, "s4", r[2]);
    attribute(body, "s5", r[4]);
    body += "><s6>" + EscapeXml(r[3]) + "</s6></n>";
  }
  body += "</l>";
  beginReply();
  setContent(body);
  // The size is taken after escaping and after the closing tag, so it counts the bytes of the
  // finished body.
  setContentLength(static_cast<int64_t>(body.size()));
  sendResponse();
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
