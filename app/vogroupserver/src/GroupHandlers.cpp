/*
 * Gives the group commands their common course and the checks they are built from. HandleMessage
 * runs the entry steps and passes an accepted request to the class's HandleBody, which calls the
 * checks in turn and ends with a reply. A check that fails has already sent its error, so the body
 * must return at once or the client gets a second answer. The codes are 220 for a malformed
 * request, 501 for data that could not be read or written, and 912 for a missing right. The
 * constructors select each class's error form and log texts.
 */
#include "GroupHandlers.h"

#include "common/TextHelpers.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

const GroupEntry kResetting{ErrorReplyForm::Fresh};
const GroupEntry kKeeping{ErrorReplyForm::Plain};
// With the form None, enter itself answers a broken request with a resetting 220. The two texts
// are logged for a null and for a broken request, in that order.
const GroupEntry kAck{ErrorReplyForm::None, "ACKHandler: RequestBufferPtr is NULL!", "ACKHandler: kRequestStateError!"};
const GroupEntry kSetReaded{ErrorReplyForm::None, "MsgSetReadedHandler: RequestBufferPtr is NULL!",
                            "MsgSetReadedHandler: kRequestStateError!"};
const GroupEntry kRevoke{ErrorReplyForm::None, "MsgRevokeHandler: RequestBufferPtr is NULL!",
                         "MsgRevokeHandler: kRequestStateError!"};

}  // namespace

GroupCommandHandler::GroupCommandHandler(const GroupEntry& entry)
    : GroupHandlerCommon(entry.form), entry_(entry) {}

// HandleBody is reached only with an accepted request, so it and the helpers below use
// request_buffer_ without a null test.
void GroupCommandHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!enter(request, entry_.nullLog, entry_.stateLog)) return;
  HandleBody();
}

// Ids are compared without regard to case, so "Ann" and "ann" are the same user in every ownership
// check.
bool GroupCommandHandler::isRequester(const std::string& userId) const {
  return WexCommon::CompareNoCase(userId, requester()) == 0;
}

// Must pass before parameters are read by index: a body that uses parameters 0 and 1 asks for 2,
// and a request with one is answered with 220.
bool GroupCommandHandler::hasParams(std::size_t n) {
  if (request_buffer_->params_.size() >= n) return true;
  sendErrorReply(220);
  return false;
}

// A group that does not exist and a failed query both end in 501; the client cannot tell them
// apart.
bool GroupCommandHandler::loadGroup(const std::string& groupId, GroupRow& row) {
  if (groupDB().GetGroupRow(tenant(), groupId, row)) return true;
  sendErrorReply(501);
  return false;
}

// An empty group is an error only when needRows is set; otherwise the caller must cope with an
// empty list.
bool GroupCommandHandler::loadMembers(const std::string& groupId, std::vector<MemberRow>& members,
                                      bool needRows) {
  if (groupDB().GetGroupMembers(tenant(), groupId, members) && (!needRows || !members.empty())) return true;
  sendErrorReply(501);
  return false;
}

// Needs a row already filled by loadGroup, as the owner is read from its createId.
bool GroupCommandHandler::checkOwner(const GroupRow& row) {
  if (isRequester(row.createId)) return true;
  sendErrorReply(912);
  return false;
}

// The owner passes on the row alone, without a query and whatever role the member row holds. A
// requester with no member row gets 501 here, but 912 from checkMember.
bool GroupCommandHandler::checkOwnerOrAdmin(const std::string& groupId, const GroupRow& row) {
  if (isRequester(row.createId)) return true;
  std::string role;
  bool found = false;
  if (!groupDB().GetMemberRole(tenant(), groupId, requester(), role, found) || !found) {
    sendErrorReply(501);
    return false;
  }
  if (role == "1") return true;
  sendErrorReply(912);
  return false;
}

// Keeps the two failures apart: 501 when the query failed, 912 when it worked but the user is not
// in the group. The role itself does not matter.
bool GroupCommandHandler::checkMember(const std::string& groupId) {
  std::string role;
  bool found = false;
  if (!groupDB().GetMemberRole(tenant(), groupId, requester(), role, found)) {
    sendErrorReply(501);
    return false;
  }
  if (found) return true;
  sendErrorReply(912);
  return false;
}

bool GroupCommandHandler::query(const std::string& statement, DBRows& rows) {
  if (groupDB().Select(tenant(), statement, rows)) return true;
  sendErrorReply(501);
  return false;
}

// The statements share one transaction, so after a 501 none of them has taken effect. Changes that
// belong together must go in a single call.
bool GroupCommandHandler::write(const std::vector<std::string>& statements) {
  if (groupDB().Write(tenant(), statements)) return true;
  sendErrorReply(501);
  return false;
}

// The reset drops what an earlier notice may have left in the buffer. Command and sequence are
// echoed from the request so that the client can match the answer to it.
void GroupCommandHandler::beginReply() {
  resetResponse();
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
}

void GroupCommandHandler::reply(const std::vector<std::string>& params) {
  beginReply();
  for (const std::string& p : params) addParam(p);
  sendResponse();
}

GetGroupListHandler::GetGroupListHandler() : GroupCommandHandler(kResetting) {}
AddGroupHandler::AddGroupHandler() : GroupCommandHandler(kResetting) {}
QuitGroupHandler::QuitGroupHandler() : GroupCommandHandler(kResetting) {}
RenameGroupHandler::RenameGroupHandler() : GroupCommandHandler(kResetting) {}
DisbandGroupHandler::DisbandGroupHandler() : GroupCommandHandler(kResetting) {}
GetGroupInfoHandler::GetGroupInfoHandler() : GroupCommandHandler(kResetting) {}
UpdateGroupInfoHandler::UpdateGroupInfoHandler() : GroupCommandHandler(kResetting) {}
ChangeGroupOwnerHandler::ChangeGroupOwnerHandler() : GroupCommandHandler(kResetting) {}
GetGroupAdminHandler::GetGroupAdminHandler() : GroupCommandHandler(kResetting) {}
SetGroupAdminHandler::SetGroupAdminHandler() : GroupCommandHandler(kResetting) {}
UpdateGroupPicHandler::UpdateGroupPicHandler() : GroupCommandHandler(kResetting) {}
SetGroupShieldingMsgandler::SetGroupShieldingMsgandler() : GroupCommandHandler(kResetting) {}
GetGroupShieldingMsgHandler::GetGroupShieldingMsgHandler() : GroupCommandHandler(kResetting) {}
SetGroupNoticeHandler::SetGroupNoticeHandler() : GroupCommandHandler(kResetting) {}
GetGroupNoticeHandler::GetGroupNoticeHandler() : GroupCommandHandler(kResetting) {}
GetGroupNoticeListHandler::GetGroupNoticeListHandler() : GroupCommandHandler(kResetting) {}
GetGroupMemberHandler::GetGroupMemberHandler() : GroupCommandHandler(kResetting) {}
// Uses the keeping form, so an error reply does not clear what the reply already holds.
InviteGroupMemberHandler::InviteGroupMemberHandler() : GroupCommandHandler(kKeeping) {}
RemoveGroupMemberHandler::RemoveGroupMemberHandler() : GroupCommandHandler(kResetting) {}
SendMsgHandler::SendMsgHandler() : GroupCommandHandler(kResetting) {}
ReadMsgHandler::ReadMsgHandler() : GroupCommandHandler(kResetting) {}
ACKHandler::ACKHandler() : GroupCommandHandler(kAck) {}
MsgSetReadedHandler::MsgSetReadedHandler() : GroupCommandHandler(kSetReaded) {}
MsgRevokeHandler::MsgRevokeHandler() : GroupCommandHandler(kRevoke) {}
SetGroupMemberNickHandler::SetGroupMemberNickHandler() : GroupCommandHandler(kResetting) {}
// The fields are copied by hand for the job that postJob runs on the copy. A field added to the
// class must be added here too, or the job will not see the handler's value.
SendMsgHandler::SendMsgHandler(const SendMsgHandler& from, JobCopy tag)
    : GroupCommandHandler(from, tag),
      groupId_(from.groupId_), groupName_(from.groupName_), groupType_(from.groupType_),
      tenant_(from.tenant_), senderId_(from.senderId_), platform_(from.platform_),
      senderName_(from.senderName_), msgId_(from.msgId_), extData_(from.extData_),
      contentType_(from.contentType_), contentLength_(from.contentLength_), sendDate_(from.sendDate_),
      msgFlag_(from.msgFlag_), subject_(from.subject_), msgType_(from.msgType_),
      attachments_(from.attachments_), folder_(from.folder_), hold_(from.hold_) {}
SendMsgReplyHandler::SendMsgReplyHandler() : GroupCommandHandler(kResetting) {}

CCLHandler::CCLHandler() : GroupCommandHandler(kKeeping) {}

// An empty acknowledgement that echoes command and sequence. Unlike beginReply it does not reset
// the reply first, so anything already set there is sent along.
void CCLHandler::HandleBody() {
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  sendResponse();
}

// Ignores both arguments and sets the answer's sequence to 0, replacing any value set before.
void EdgeConnectLoginHandler::addToAnswer(const std::string&, const std::string&) { setSequence(0); }

}  // namespace VOGroupServer
}  // namespace TorvikServer
