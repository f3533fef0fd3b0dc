// The handler classes of the group server's command table, with the steps
// each entry takes before its work: the parser's verdict (220 in the class's
// error form) and, for the classes that log them, the texts of a null or
// broken request. The group commands of the clients get their work in the
// group handlers; the others here are the session handlers: the keep-alive
// (113) and the edge login (16) of the servers that link to this one.
#pragma once

#include "GroupHandlerCommon.h"
#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VOGroupServer {

// What one class's entry checks and logs.
struct GroupEntry {
  ErrorForm form;
  const char* nullLog = nullptr;   // logged for a null request
  const char* stateLog = nullptr;  // logged for a request that did not parse
};

// A class of the command table: its entry steps, then its work.
class GroupCommandHandler : public GroupHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  explicit GroupCommandHandler(const GroupEntry& entry);
  GroupCommandHandler(const GroupCommandHandler& from, JobCopy tag)
      : GroupHandlerCommon(from, tag), entry_(from.entry_) {}
  // The command's work, run once the entry steps passed.
  virtual void HandleBody() {}

 private:
  const GroupEntry& entry_;
};

// ---- the group commands of the clients (forwarded by login servers) ------------------
#define WEX_GROUP_COMMAND(Class) \
  class Class : public GroupCommandHandler { \
   public: \
    Class(); \
  };
WEX_GROUP_COMMAND(GetGroupListHandler)          // 400
WEX_GROUP_COMMAND(AddGroupHandler)              // 401
WEX_GROUP_COMMAND(QuitGroupHandler)             // 402
WEX_GROUP_COMMAND(RenameGroupHandler)           // 403
WEX_GROUP_COMMAND(DisbandGroupHandler)          // 404
WEX_GROUP_COMMAND(GetGroupInfoHandler)          // 405
WEX_GROUP_COMMAND(UpdateGroupInfoHandler)       // 406
WEX_GROUP_COMMAND(ChangeGroupOwnerHandler)      // 407
WEX_GROUP_COMMAND(GetGroupAdminHandler)         // 408
WEX_GROUP_COMMAND(SetGroupAdminHandler)         // 409
WEX_GROUP_COMMAND(UpdateGroupPicHandler)        // 410
WEX_GROUP_COMMAND(SetGroupShieldingMsgandler)   // 411
WEX_GROUP_COMMAND(GetGroupShieldingMsgHandler)  // 412
WEX_GROUP_COMMAND(SetGroupNoticeHandler)        // 413
WEX_GROUP_COMMAND(GetGroupNoticeHandler)        // 414
WEX_GROUP_COMMAND(GetGroupNoticeListHandler)    // 415
WEX_GROUP_COMMAND(GetGroupMemberHandler)        // 416
WEX_GROUP_COMMAND(InviteGroupMemberHandler)     // 417, keeps what it put into the reply
WEX_GROUP_COMMAND(RemoveGroupMemberHandler)     // 418
WEX_GROUP_COMMAND(SendMsgHandler)               // 419 on accepted connections
WEX_GROUP_COMMAND(ReadMsgHandler)               // 420
WEX_GROUP_COMMAND(ACKHandler)                   // 449, answers its own errors
WEX_GROUP_COMMAND(MsgSetReadedHandler)          // 448, answers its own errors
WEX_GROUP_COMMAND(MsgRevokeHandler)             // 640, answers its own errors
WEX_GROUP_COMMAND(SetGroupMemberNickHandler)    // 456
// 419 on links this server opened; it opens none, so nothing arrives here.
WEX_GROUP_COMMAND(SendMsgReplyHandler)
#undef WEX_GROUP_COMMAND

// ---- the session handlers ------------------------------------------------------------
// 113, the keep-alive: the request's command and sequence, flag 0, nothing
// else.
class CCLHandler : public GroupCommandHandler {
 public:
  CCLHandler();

 protected:
  void HandleBody() override;
};

// 16, the edge login of a server that links to this one: the shared check
// and registration (common/HandlerCommon.h), answered with sequence 0; its
// errors keep what the reply holds (220 for fewer than four parameters, 912
// for a digest that does not check).
class EdgeConnectLoginHandler : public WexCommon::EdgeLoginHandle {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }

 protected:
  void addToAnswer(const std::string& serverName, const std::string& serverType) override;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
