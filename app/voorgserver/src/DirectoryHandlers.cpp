/*
 * Answers directory queries and searches, and decides whether a client gets the whole directory or
 * only what changed since its sync id. Small queries are answered at once; the two large ones send
 * a short answer, then a copy of the handler builds the data on another thread and sends it as a
 * notice. Handlers check their parameters first and return after an error reply. One reply buffer
 * serves a handler's successive messages, so each must be sent before the next is begun.
 */
#include "DirectoryHandlers.h"

#include <boost/asio/post.hpp>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "UserBaseInfo.h"
#include "UserMgr.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

using WexCommon::CompareNoCase;
using WexCommon::EscapeXml;
using WexCommon::ToUpperCopy;

// Takes ids of the form digest_length_time, as SendUserDetails builds them:
// ab_120_1700000000000000 gives the time 1700000000000000, while ab_120 has too few fields and
// leaves found false and the time 0.
SyncTime ParseSyncTime(const std::string& syncId) {
  SyncTime t;
  const auto fields = WexUtils::Utils::instance().splitString(syncId, "_");
  if (fields.size() < 3) return t;
  t.found = true;
  t.micros = WexCommon::ParseLeadingInt(fields[2]);
  return t;
}

// With now at 2000000000000, a sync time of 1100000000000 is 900000000000 old, over the limit, and
// gives a full resend. One of 1500000000000 is young enough and gets only the changes, unless the
// last change is later than it. A time equal to the last change or to now still counts as usable.
bool TreeNeedsFullResend(bool asked, const SyncTime& t, int64_t now, int64_t lastChange) {
  return asked || !t.found || now - t.micros > kFullResendAge || t.micros < lastChange || t.micros > now;
}

// Unlike the tree's rule, this one looks at no last change, because the record queries receive the
// sync time themselves. A time equal to now also means a full resend here.
bool UsersNeedFullResend(bool asked, const SyncTime& t, int64_t now) {
  return asked || !t.found || now - t.micros > kFullResendAge || t.micros >= now;
}

namespace {

// Taken as microseconds in this code, whatever the helper's name says: the value is compared with
// sync times and an age in that unit.
int64_t nowMicros() { return WexUtils::Utils::instance().DateTimeMsecs(); }

// The answer's body as it is, never compressed, and sent.
void sendPlainBody(OrgHandler& h, const std::string& body) {
  h.setContent(body);
  h.setContentLength(static_cast<int64_t>(body.size()));
  h.sendResponse();
}

}  // namespace

// The template can be defined here because both of its uses are in this file.
template <typename Handler>
void OrgPostedHandler::answerAndPost(void (Handler::*work)()) {
  // Comes before the post, since the work may start at once on another thread and its notice
  // belongs after this answer.
  sendResponse();
  resetResponse();
  auto copy = std::make_shared<Handler>();
  copy->request_buffer_ = std::make_shared<WexNetIO::RequestBuffer>(*request_buffer_);
  copy->response_buffer_->connection_ = response_buffer_->connection_;
  // Once this function returns, the pointer held by the lambda is what keeps the copy alive for
  // the work.
  boost::asio::post(WexUtils::Utils::instance().AsyncIoService(), [copy, work] { ((*copy).*work)(); });
}

// ---- 200 ----------------------------------------------------------------------------------

void OrgGetAllOrgHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  beginReply();
  addParam("1");
  // The short answer returns the client's own sync id with IsChange 0; the new id comes with the
  // data in notice 815.
  addParam(getProperty("syncid"));
  setProperty("IsChange", "0");
  answerAndPost(&OrgGetAllOrgHandler::SendDirectoryTree);
}

void OrgGetAllOrgHandler::SendDirectoryTree() {
  const std::string syncId = getProperty("syncid");
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const SyncTime t = ParseSyncTime(syncId);
  // A first parameter of 1 asks for the whole tree. Otherwise a client three days behind, in a
  // tenant unchanged since then, gets the sync form.
  const bool full = TreeNeedsFullResend(getParamInt(0) == 1, t, nowMicros(), users().GetLastOperDate(ssid));
  std::string xml, newSyncId;
  if (full) {
    users().GetAllOrgXml(ssid, userId, xml, newSyncId);
  } else {
    users().GetOrgSyncXml(ssid, getContent(), userId, xml, std::to_string(t.micros), newSyncId);
  }
  resetResponse();
  setCommand(815);
  // Tells the client whether the body is the whole tree (1) or the changes since its sync time
  // (0).
  addParam(full ? "1" : "0");
  addParam(newSyncId);
  setProperty("IsChange", "1");
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
  setProperty("_direct_trans_", "1");
  setZippedContent(xml);
  sendResponse();
}

// ---- 203 ----------------------------------------------------------------------------------

void OrgGetOrgUserInfoHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  beginReply();
  addParamInt(static_cast<int32_t>(getParamInt(0)));
  addParamInt(static_cast<int32_t>(getParamInt(1)));
  addParam(getProperty("syncid"));
  setProperty("IsChange", "0");
  answerAndPost(&OrgGetOrgUserInfoHandler::SendUserDetails);
}

void OrgGetOrgUserInfoHandler::SendUserDetails() {
  const int32_t include = static_cast<int32_t>(getParamInt(0));
  const int32_t mode = static_cast<int32_t>(getParamInt(1));
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const SyncTime t = ParseSyncTime(getProperty("syncid"));
  // Taken before the records are read, as it becomes the time in the new sync id: a change made
  // during the build is then later than that id, not hidden behind it.
  const int64_t now = nowMicros();
  const bool full = UsersNeedFullResend(mode == 1, t, now);
  const std::string since = t.found ? std::to_string(t.micros) : std::string("0");
  std::map<std::string, std::string> records;
  IdSet ids;
  // Bit 1 asks for the organisation's users and bit 2 for the personal contacts; 0 means both,
  // like 3. Both calls fill the same containers, so a record under the same key is sent once.
  if (include == 0 || (include & 1)) users().GetOrgUserInfoXml(ssid, userId, since, records, ids, full);
  if (include == 0 || (include & 2)) users().GetCusUserInfoXml(ssid, userId, since, records, ids, full);
  // Pieces with a running length, joined once at the final size.
  std::size_t idLength = 0;
  // One more per id for its semicolon: U1 and U22 need 3 + 4 = 7 bytes, for U1;U22; in full.
  for (const auto& id : ids) idLength += id.size() + 1;
  std::string idList;
  idList.reserve(idLength);
  for (const auto& id : ids) idList.append(id).append(";");
  // Mode 2 wants presence only, so the records gathered are not sent and no notice 816 goes out.
  if (mode == 2) {
    RequestUsersStatus(idList);
    return;
  }
  // The 7 is the length of the opening and closing list tags, 3 + 4.
  std::size_t xmlLength = 7;
  for (const auto& r : records) xmlLength += r.second.size();
  std::string xml;
  xml.reserve(xmlLength);
  xml = "<l>";
  for (const auto& r : records) xml += r.second;
  xml += "</l>";
  // MD5Encrypt writes its result over its argument, so it gets a copy and the XML stays intact for
  // sending.
  std::string digest = xml;
  utils_->MD5Encrypt(digest);
  const std::string newSyncId = digest + "_" + std::to_string(xml.size()) + "_" + std::to_string(now);
  resetResponse();
  setCommand(816);
  addParamInt(include);
  addParam("1");
  addParam(newSyncId);
  // An empty list is just its two tags, 7 bytes, and so reports no change.
  setProperty("IsChange", xml.size() > 10 ? "1" : "0");
  setProperty("_ssid_", ssid);
  setProperty("_userid_", userId);
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
  setProperty("_direct_trans_", "1");
  setZippedContent(xml);
  sendResponse();
  // Only after the notice is sent, because the request to the status server clears and reuses the
  // same reply.
  RequestUsersStatus(idList);
}

void OrgGetOrgUserInfoHandler::RequestUsersStatus(const std::string& ids) {
  if (ids.empty()) return;
  std::string list = ids;
  // The list was built with a semicolon after each id; U1;U22; becomes U1;U22.
  if (list.back() == ';') list.pop_back();
  resetResponse();
  setCommand(772);
  addParam(getProperty("_ssid_"));
  // The reply was just cleared, so the requester's identity is carried over from the request into
  // the new message.
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setProperty("_platform_", getProperty("_platform_"));
  setZippedContent(list);
  sendToServer("3");
}

// ---- 201, 202, 204, 205 -------------------------------------------------------------------

void OrgGetOrgMemberHandler::Work() {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string orgId = getParam(0);
  // A failed lookup is answered with an empty body and not with an error reply.
  std::string xml;
  // With role visibility a department outside the user's view gives nothing.
  if (!users().GetOrgFullXml(getProperty("_ssid_"), getProperty("_userid_"), orgId, xml)) xml.clear();
  beginReply();
  addParam(orgId);
  setProperty("FileEnc", "0");
  sendPlainBody(*this, xml);
}

void OrgGetOrgItemHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string orgId = getParam(0);
  const std::string ssid = getProperty("_ssid_");
  const OrgItemPtr org = users().GetOrgItem(ssid, orgId);
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  bool visible = org && tenant;
  if (visible && (tenant->GetServerConfig() & UserListItem::kRoleVisibility)) {
    IdSet ids;
    tenant->GetUserVisibleOrgIds(getProperty("_userid_"), ids);
    // The visible ids are looked up in upper case, so the department's id is converted first.
    visible = ids.count(ToUpperCopy(org->OrgID())) > 0;
  }
  // An unknown department and one outside the user's view get the same error, so the client cannot
  // tell them apart.
  if (!visible) {
    ReplyError(201);
    return;
  }
  beginReply();
  addParam(orgId);
  addParam(org->GetOrgName());
  addParamInt(org->GetOrderID());
  setProperty("Desc", org->GetOrgDesc());
  setProperty("OrgPath", org->GetParentID());
  sendResponse();
}

void OrgGetMulUserInfoHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  UserItemMap found;
  users().GetMulUserItems(getProperty("_ssid_"), getParam(0), found);
  std::string xml = "<l>";
  // Null entries are skipped, so the answer can hold fewer users than were asked for, down to an
  // empty list.
  for (auto& u : found)
    if (u.second) xml += u.second->GetUserXml();
  xml += "</l>";
  beginReply();
  addParam(getParam(0));
  addParamInt(static_cast<int32_t>(getParamInt(1)));
  addParam("");
  sendPlainBody(*this, xml);
}

void OrgGetUserInfoHandler::Work() {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string userId = getParam(0);
  const std::string keys = getParam(1);
  // Parameters that are present but empty get error 201; missing ones got 220 above.
  if (userId.empty() || keys.empty()) {
    ReplyError(201);
    return;
  }
  const int32_t source = static_cast<int32_t>(getParamInt(2));
  const std::string ssid = getProperty("_ssid_");
  auto record = std::make_shared<UserBaseInfo>();
  // Source 1 reads the database directly; other values go through GetUserBaseInfo.
  const bool ok = source == 1 ? users().LoadUserBaseInfoDB(ssid, userId, keys, record)
                              : users().GetUserBaseInfo(ssid, userId, keys, record);
  if (!ok) {
    ReplyError(220);
    return;
  }
  const std::string xml = record->GenUserInfoXml();
  beginReply();
  addParam(userId);
  addParam(keys);
  addParamInt(source);
  addParam("");
  sendPlainBody(*this, xml);
}

// ---- 257 ----------------------------------------------------------------------------------

std::string ExpandReceivers(const std::string& ssid, const std::string& receivers) {
  UserMgr& users = UserMgr::instance();
  std::string result;
  // Means everyone only when it is the whole text. As one piece of a longer list it is treated
  // like a user id.
  if (CompareNoCase(receivers, "Wex_AllUser") == 0) {
    users.GetAllUserIdNames(ssid, result);
    return result;
  }
  // The cache finds users whatever the case of the id, so ids are
  // collected upper-cased: two spellings of one id list the user once.
  IdSet ids;
  // A piece is a user id or Wex_Dept:id; other prefixes are skipped. For u1;Wex_Dept:D5;U1, with
  // u2 in D5, the set becomes U1 and U2, and the result is u1;N1|u2;N2 if those are their names.
  for (const auto& piece : WexUtils::Utils::instance().splitString(receivers, ";")) {
    const auto colon = piece.find(':');
    if (colon == std::string::npos) {
      ids.insert(ToUpperCopy(piece));
      continue;
    }
    if (CompareNoCase(piece.substr(0, colon), "Wex_Dept") != 0) continue;
    const OrgItemPtr org = users.GetOrgItem(ssid, piece.substr(colon + 1));
    if (!org) continue;
    IdSet members;
    org->GetAllUserIds(members);
    for (const auto& m : members) ids.insert(ToUpperCopy(m));
  }
  for (const auto& id : ids) {
    const UserItemPtr user = users.GetUserItem(ssid, id);
    if (!user) continue;
    // Id and name come from the user record, so the id has the directory's spelling. Each entry is
    // written with a leading bar, and the first bar is cut off at the end.
    result.append("|").append(user->GetUserID()).append(";").append(user->GetUserName());
  }
  if (!result.empty()) result.erase(0, 1);
  return result;
}

void OrgGetMassReceiverHandler::Work() {
  if (paramCount() < 1) {
    ReplyError(220);
    return;
  }
  const std::string list = ExpandReceivers(getProperty("_ssid_"), getParam(0));
  beginReply();
  addParam(getParam(0));
  setZippedContent(list);
  sendResponse();
}

// ---- 256 ----------------------------------------------------------------------------------

namespace {

// Starts xml anew. The list of groups also carries departments, told apart by type 2 and written
// as o elements; the other hits become g elements.
void appendSearchXml(const HsItemList& groups, const HsItemMap& people, std::string& xml) {
  xml = "<l>";
  for (const auto& hit : groups) {
    if (!hit) continue;
    if (hit->GetType() == 2) {
      xml += "<o s1='' s2='" + hit->GetId() + "' s3='" + EscapeXml(hit->GetName()) + "'/>";
      continue;
    }
    xml += "<g s1='" + hit->GetId() + "' s2='" + EscapeXml(hit->GetName()) + "'";
    // The picture is the last attribute, so both branches also close the opening tag.
    xml += hit->GetPicture().empty() ? std::string(">") : " s3='" + EscapeXml(hit->GetPicture()) + "'>";
    if (!hit->GetNotice().empty()) xml += "<s4>" + EscapeXml(hit->GetNotice()) + "</s4>";
    xml += "</g>";
  }
  for (const auto& entry : people) {
    const HsItemPtr& hit = entry.second;
    if (!hit) continue;
    xml += "<u s1='" + hit->GetId() + "' s2='" + EscapeXml(hit->GetName()) + "' s3='" +
           EscapeXml(hit->GetLogin()) + "' s4=''";
    if (hit->GetSex() != 0) xml += "\tn5='" + std::to_string(hit->GetSex()) + "'";
    xml += hit->GetPicture().empty() ? std::string(">") : " s7='" + EscapeXml(hit->GetPicture()) + "'>";
    xml += "</u>";
  }
  xml += "</l>";
}

}  // namespace

void OrgSearchEmployeeHandler::Work() {
  if (paramCount() < 2) {
    ReplyError(220);
    return;
  }
  const std::string text = getParam(0);
  const std::string ssid = getProperty("_ssid_");
  const std::string userId = getProperty("_userid_");
  const UserListItemPtr tenant = users().GetUserListItem(ssid);
  if (text.empty() || userId.empty() || !tenant) {
    ReplyError(201);
    return;
  }
  const int32_t asked = static_cast<int32_t>(getParamInt(1));
  // Bit 1 searches people, 2 departments and 4 groups; 0 becomes 3, people and departments. Asking
  // for 6 gives departments and groups.
  const int32_t bits = asked == 0 ? 3 : asked;
  HsItemList groups;
  HsItemMap people;
  // With role visibility, people and departments are searched only within the departments this
  // user may see.
  if (tenant->GetServerConfig() & UserListItem::kRoleVisibility) {
    IdSet visible;
    tenant->GetUserVisibleOrgIds(userId, visible);
    if (bits & 1) users().SearchUserInOrgsDB(ssid, text, visible, people);
    if (bits & 2) users().SearchOrgInOrgsDB(ssid, text, visible, groups);
  } else {
    if (bits & 1) users().SearchUserDB(ssid, text, people);
    if (bits & 2) users().SearchOrgDB(ssid, text, groups);
  }
  if (bits & 4) users().SearchGroupDB(ssid, text, groups);
  // Runs whatever the bits say, so even a search for groups alone can return friends. They go into
  // the same map as the people found above, where equal keys share one entry.
  users().SearchFriendDB(ssid, userId, text, people);
  std::string xml;
  appendSearchXml(groups, people, xml);
  beginReply();
  addParam(text);
  // The bits actually used, so a client that asked with 0 reads 3 here.
  addParamInt(bits);
  setZippedContent(xml);
  sendResponse();
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
