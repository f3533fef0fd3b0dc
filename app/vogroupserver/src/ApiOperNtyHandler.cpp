/*
 * Turns the report of a group change made elsewhere into notices for the users concerned, then
 * confirms to the sender. HandleBody reads the tenant, the group and the operation, runs the one
 * method that fits and builds the confirmation. Notices and replies share one response buffer: an
 * operation points it at the login server's link, so the connection must be set back and the
 * buffer reset before the API server is answered. The operations return no result, so the
 * confirmation follows even when one stopped early or already sent a 501.
 */
#include "ApiOperNtyHandler.h"

#include <set>
#include <vector>

#include "common/SessionMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

const GroupEntry kApiOperNty{ErrorReplyForm::Fresh};
// Indexes 0 to 10, the last one that a creation copies into its notice.
constexpr std::size_t kCreatedParams = 11;

std::vector<std::string> split(const std::string& text, const char* separator) {
  return WexUtils::Utils::instance().splitString(text, separator);
}

// The user id of a UserIDS entry of operation 2: the text before its first ",".
std::string entryUserId(const std::string& entry) { return entry.substr(0, entry.find(',')); }

// The text is taken by value, so the caller's string is unchanged and calls can be nested, each
// working on the result of the one inside.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  WexCommon::ReplaceAll(text, from, to);
  return text;
}

}  // namespace

ApiOperNtyHandler::ApiOperNtyHandler() : GroupCommandHandler(kApiOperNty) {}

void ApiOperNtyHandler::HandleBody() {
  if (request_buffer_->params_.size() < 3) {
    sendErrorReply(201);
    return;
  }
  // The operations take no arguments; they find the tenant and the group in these members, which
  // must be set before the switch.
  ssid_ = getParam(0);
  groupId_ = getParam(1);
  const int64_t operation = getParamInt(2);
  switch (operation) {
    case 0: NotifyGroupChanged(); break;
    case 1: HandleDisbandGroup(); break;
    case 2: HandleAddGroupMembers(); break;
    case 3: HandleRemoveGroupMembers(); break;
    case 4: HandleCreateNewGroup(); break;
    default:
      // This case returns instead of breaking, so an unknown operation gets the error without the
      // confirmation below.
      sendErrorReply(201);
      return;
  }
  // An operation may have left the login server's link here; without this line the confirmation
  // would go to that server.
  response_buffer_->connection_ = request_buffer_->connection_;
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  addParam(ssid_);
  addParam(groupId_);
  addParam(std::to_string(operation));
  sendResponse();
}

bool ApiOperNtyHandler::takeLoginLink() {
  loginLink_ = WexCommon::SessionMgr::instance().GetConnection("2");
  if (!loginLink_) return false;
  // The senders send on the reply's connection: the login server's link.
  response_buffer_->connection_ = loginLink_;
  return true;
}

void ApiOperNtyHandler::replyOnRequestLink(int code) {
  // The buffer may already point at the login server's link, so the connection is set back before
  // the error is sent.
  response_buffer_->connection_ = request_buffer_->connection_;
  sendErrorReply(code);
}

void ApiOperNtyHandler::sendTo(const std::string& receiver) {
  // Only the receiver and the sequence change from one call to the next. The rest of the notice
  // must be complete before the first call, and loginLink_ must have been taken.
  setProperty("_userid_", receiver);
  setSequence(WexCommon::nextSequence());
  loginLink_->sendBundleMessage(response_buffer_);
}

void ApiOperNtyHandler::NotifyGroupChanged() {
  const std::string status = getProperty("status");
  if (!takeLoginLink()) return;
  // The row and the members in one read: the members are needed only when
  // the row says so, and then at once.
  GroupRow row;
  std::vector<MemberRow> members;
  const bool found = groupDB().GetGroupWithMembers(ssid_, groupId_, row, members);
  if (!found) return;
  // Either status is enough. A request with "1" is announced even if the stored row says
  // otherwise; nothing is sent only when neither is "1".
  if (status != "1" && row.status != "1") return;
  resetResponse();
  setCommand(kGroupEventNotice);
  setErrorFlag(0);
  addParam("EGM");
  addParam(groupId_);
  addParam(row.name);
  addParam(WexCommon::NowMicrosText());
  setProperty("Desc", row.desc);
  setProperty("Pic", row.photo);
  setProperty("Note", "");
  setProperty("Flag", "");
  setProperty("UserCount", row.userCount);
  setProperty("Status", row.status);
  setProperty("_ssid_", ssid_);
  setProperty("_opertime_", WexCommon::NowMicrosText());
  setProperty("_resource_type_", "3");
  // An existing group without members is answered with 501 instead of a notice; HandleBody still
  // confirms afterwards.
  if (members.empty()) {
    replyOnRequestLink(501);
    return;
  }
  for (const MemberRow& m : members)
    if (!m.userId.empty()) sendTo(m.userId);
}

void ApiOperNtyHandler::HandleDisbandGroup() {
  // The link is looked up only when the status is "1", so any other status ends here without
  // touching the connection.
  if (getProperty("Status") != "1" || !takeLoginLink()) return;
  GroupEventInfo info;
  info.groupId = groupId_;
  info.groupName = getProperty("Name");
  for (const std::string& user : split(getProperty("UserIDS"), ";"))
    if (!user.empty()) NotifyGroupDisbanded(user, ssid_, info, 3);
}

void ApiOperNtyHandler::HandleAddGroupMembers() {
  if (!takeLoginLink()) {
    replyOnRequestLink(501);
    return;
  }
  // The change is stored before this command arrives, so the list can already hold the new
  // members. That is why they are filtered out below.
  std::vector<MemberRow> members;
  if (!groupDB().GetGroupMembers(ssid_, groupId_, members) || members.empty()) {
    replyOnRequestLink(501);
    return;
  }
  GroupRow row;
  if (!groupDB().GetGroupRow(ssid_, groupId_, row) || row.status != "1") return;
  const GroupEventInfo info = GroupInfoOf(groupId_, row, ssid_);
  // The property is used in two forms. Split at ";" it gives the new users; for the notice
  // "u1,Ann;u2,Bob" first becomes "u1,Ann|u2,Bob" and then "u1;Ann|u2;Bob". Replacing the commas
  // first would turn every separator into "|".
  const std::string userIds = getProperty("UserIDS");
  const std::vector<std::string> entries = split(userIds, ";");
  std::set<std::string> added;
  // Ids are folded to lower case on both sides, so an entry "U7,Ann" also matches a stored member
  // "u7".
  for (const std::string& entry : entries) added.insert(WexCommon::ToLowerCopy(entryUserId(entry)));
  const std::string now = WexCommon::NowMicrosText();
  // The creation form of the new members: "id;nick" entries joined by "|".
  const std::string userInfos = replaced(replaced(userIds, ";", "|"), ",", ";");
  for (const MemberRow& m : members) {
    if (m.userId.empty() || added.count(WexCommon::ToLowerCopy(m.userId))) continue;
    NotifyMembersChanged("EUA", m.userId, ssid_, groupId_, row.name, now, ssid_, userInfos, 3);
  }
  // The new members get a copy of the group's data with note and flag emptied. The user count they
  // are told is the number of member rows read, not the count in the group's row.
  GroupEventInfo joined = info;
  joined.note.clear();
  joined.flag.clear();
  for (const std::string& entry : entries) {
    const std::string user = entryUserId(entry);
    if (!user.empty()) NotifyAddedToGroup(user, ssid_, now, joined, static_cast<int32_t>(members.size()));
  }
}

void ApiOperNtyHandler::HandleRemoveGroupMembers() {
  if (!takeLoginLink()) {
    replyOnRequestLink(501);
    return;
  }
  GroupRow row;
  if (!groupDB().GetGroupRow(ssid_, groupId_, row) || row.status != "1") return;
  const std::string userIds = getProperty("UserIDS");
  const std::string now = WexCommon::NowMicrosText();
  // The removed users are told before the member list is read, so they hear of it even when that
  // read fails or nobody is left and the answer is 501.
  for (const std::string& user : split(userIds, ";"))
    if (!user.empty()) NotifyRemovedFromGroup(user, ssid_, groupId_, row.name, now);
  std::vector<MemberRow> members;
  if (!groupDB().GetGroupMembers(ssid_, groupId_, members) || members.empty()) {
    replyOnRequestLink(501);
    return;
  }
  // The entries are plain user ids here, so "u1;u2" becomes "u1|u2" and no second replacement is
  // needed.
  const std::string userInfos = replaced(userIds, ";", "|");
  for (const MemberRow& m : members)
    if (!m.userId.empty()) NotifyMembersChanged("ERA", m.userId, ssid_, groupId_, row.name, now, ssid_, userInfos, 3);
}

void ApiOperNtyHandler::HandleCreateNewGroup() {
  // Too few parameters are only logged; no notice is sent, and HandleBody still confirms the
  // operation.
  if (request_buffer_->params_.size() < kCreatedParams) {
    utils_->writeLog(WexUtils::ERROR, "HandleCreateNewGroup Request Error, Params Error Size < 11");
    return;
  }
  if (!takeLoginLink()) return;
  resetResponse();
  setCommand(kGroupEventNotice);
  setErrorFlag(0);
  addParam("EGC");
  addParam(getParam(1));
  // Parameter 2, the operation number, is left out. The notice carries "EGC", the group id and the
  // eight parameters 3 to 10, ten in all.
  for (std::size_t i = 3; i < kCreatedParams; ++i) addParam(getParam(i));
  setProperty("Type", getProperty("type"));
  setProperty("Desc", getProperty("Desc"));
  setProperty("Pic", getProperty("Pic"));
  setProperty("Note", getProperty("Note"));
  setProperty("Flag", "");
  // The time of the operation is the request's own parameter 8, not this server's clock as for a
  // changed group.
  setProperty("_opertime_", getParam(8));
  setProperty("_ssid_", ssid_);
  setProperty("_resource_type_", "3");
  // Users is separated by commas, unlike UserIDS, which the other operations split at semicolons.
  for (const std::string& user : split(getProperty("Users"), ",")) {
    if (user.empty()) continue;
    utils_->writeLog(WexUtils::DEBUG, "HandleCreateNewGroup Notify User:[%1%]", user);
    sendTo(user);
  }
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
