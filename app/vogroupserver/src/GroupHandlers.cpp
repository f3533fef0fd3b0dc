#include "GroupHandlers.h"

namespace TorvikServer {
namespace VOGroupServer {

namespace {

const GroupEntry kResetting{ErrorForm::Fresh};
const GroupEntry kKeeping{ErrorForm::Plain};
const GroupEntry kAck{ErrorForm::None, "ACKHandler: RequestBufferPtr is NULL!", "ACKHandler: kRequestStateError!"};
const GroupEntry kSetReaded{ErrorForm::None, "MsgSetReadedHandler: RequestBufferPtr is NULL!",
                            "MsgSetReadedHandler: kRequestStateError!"};
const GroupEntry kRevoke{ErrorForm::None, "MsgRevokeHandler: RequestBufferPtr is NULL!",
                         "MsgRevokeHandler: kRequestStateError!"};

}  // namespace

GroupCommandHandler::GroupCommandHandler(const GroupEntry& entry)
    : GroupHandlerCommon(entry.form), entry_(entry) {}

void GroupCommandHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!enter(request, entry_.nullLog, entry_.stateLog)) return;
  HandleBody();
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
InviteGroupMemberHandler::InviteGroupMemberHandler() : GroupCommandHandler(kKeeping) {}
RemoveGroupMemberHandler::RemoveGroupMemberHandler() : GroupCommandHandler(kResetting) {}
SendMsgHandler::SendMsgHandler() : GroupCommandHandler(kResetting) {}
ReadMsgHandler::ReadMsgHandler() : GroupCommandHandler(kResetting) {}
ACKHandler::ACKHandler() : GroupCommandHandler(kAck) {}
MsgSetReadedHandler::MsgSetReadedHandler() : GroupCommandHandler(kSetReaded) {}
MsgRevokeHandler::MsgRevokeHandler() : GroupCommandHandler(kRevoke) {}
SetGroupMemberNickHandler::SetGroupMemberNickHandler() : GroupCommandHandler(kResetting) {}
SendMsgReplyHandler::SendMsgReplyHandler() : GroupCommandHandler(kResetting) {}

CCLHandler::CCLHandler() : GroupCommandHandler(kKeeping) {}

void CCLHandler::HandleBody() {
  setCommand(request_buffer_->command_);
  setSequence(request_buffer_->sequence_);
  setErrorFlag(0);
  sendResponse();
}

void EdgeConnectLoginHandler::addToAnswer(const std::string&, const std::string&) { setSequence(0); }

}  // namespace VOGroupServer
}  // namespace TorvikServer
