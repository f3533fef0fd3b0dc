// The handler classes of the group server's command table, with the steps
// each entry takes before its work: the parser's verdict (220 in the class's
// error form) and, for the classes that log them, the texts of a null or
// broken request. The group commands of the clients get their work in the
// group handlers; the others here are the session handlers: the keep-alive
// (113) and the edge login (16) of the servers that link to this one.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "DataCacheManager.h"
#include "GroupHandlerCommon.h"
#include "common/MessageStore.h"
#include "common/StoreStage.h"
#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VOGroupServer {

// Opens the group messages' storing stage at the start (its journal
// replayed) before any request, rather than with the first message.
void OpenGroupStage();

// What one class's entry checks and logs.
struct GroupEntry {
  ErrorReplyForm form;
  const char* nullLog = nullptr;   // logged for a null request
  const char* stateLog = nullptr;  // logged for a request that did not parse
};

// A class of the command table: its entry steps, then its work, with the
// steps the group commands share: the requester's identity, the group's
// row, the role checks and the fan-out of an event notice. Each step that
// fails has answered the request already (false).
class GroupCommandHandler : public GroupHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  explicit GroupCommandHandler(const GroupEntry& entry);
  GroupCommandHandler(const GroupCommandHandler& from, JobCopy tag)
      : GroupHandlerCommon(from, tag), entry_(from.entry_) {}
  // The command's work, run once the entry steps passed.
  virtual void HandleBody() {}

  std::string tenant() const { return getProperty("_ssid_"); }
  std::string requester() const { return getProperty("_userid_"); }
  bool isRequester(const std::string& userId) const;
  // At least n parameters, else 220.
  bool hasParams(std::size_t n);
  // The group's row: 501 when the query failed or found none.
  bool loadGroup(const std::string& groupId, GroupRow& row);
  // The member rows: 501 when the query failed, or (needRows) found none.
  bool loadMembers(const std::string& groupId, std::vector<MemberRow>& members, bool needRows = true);
  // The requester is the group's owner, else 912.
  bool checkOwner(const GroupRow& row);
  // The owner, or a member whose role is "1": 501 when the role cannot be
  // read or there is no row, 912 for any other role.
  bool checkOwnerOrAdmin(const std::string& groupId, const GroupRow& row);
  // The requester has a row in the group: 501 when the query failed, 912
  // when there is none.
  bool checkMember(const std::string& groupId);
  // Rows of a query of the handler's: 501 when it failed.
  bool query(const std::string& statement, DBRows& rows);
  // "EGM" of the group as it is now, by the fan-out; nothing when the group
  // or its members cannot be read.
  void announceModified(const std::string& groupId);
  // The statements in one transaction: 501 when it did not commit.
  bool write(const std::vector<std::string>& statements);
  // The event first to the requester's other devices, then to every other
  // member (mask 3), each with a frame of its own.
  template <typename Notify>
  void fanOut(const std::vector<MemberRow>& members, Notify notify) {
    notify(requester(), OtherPlatformsMask(getProperty("_platform_")));
    for (const MemberRow& m : members)
      if (!isRequester(m.userId)) notify(m.userId, 3);
  }
  // The success reply: the request's command and sequence, flag 0, the
  // parameters.
  void beginReply();
  void reply(const std::vector<std::string>& params);

 private:
  const GroupEntry& entry_;
};

// ---- the group commands of the clients (forwarded by login servers) ------------------
#define WEX_GROUP_COMMAND(Class) \
  class Class : public GroupCommandHandler { \
   public: \
    Class(); \
   protected: \
    void HandleBody() override; \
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
WEX_GROUP_COMMAND(ReadMsgHandler)               // 420
WEX_GROUP_COMMAND(ACKHandler)                   // 449, answers its own errors
WEX_GROUP_COMMAND(MsgSetReadedHandler)          // 448, answers its own errors
WEX_GROUP_COMMAND(MsgRevokeHandler)             // 640, answers its own errors
WEX_GROUP_COMMAND(SetGroupMemberNickHandler)    // 456
#undef WEX_GROUP_COMMAND

// 419 on accepted connections: a stored message's file, its members'
// notice files and its rows go through the storing stage; the reply once
// they are kept (501 and no notice when they are not), then the notices.
class SendMsgHandler : public GroupCommandHandler {
 public:
  SendMsgHandler();
  SendMsgHandler(const SendMsgHandler& from, JobCopy tag);

 protected:
  void HandleBody() override;

 private:
  // One receiver of the notice 804: its files on first (then second,
  // hard-linked where it can be), the live notice's mask, and the live
  // notice once its files are written.
  struct Delivery {
    std::string userId, name;
    const char* first;
    const char* second;
    int32_t mask;
    WexNetIO::ResponseBufferPtr frame;
    // The notice files the job made its own (its undo takes them back).
    std::vector<WexCommon::NoticeFile> owned;
  };
  // What the message's file tasks found in the store.
  struct FileClaims;
  // The send's hold on its record in the cache, from its claim to the end
  // of its job: a kept message's record stays, one not kept goes.
  struct RecordHold {
    std::string tenant, msgId;
    uint64_t pin = 0;
    bool held = false;
    void release(bool kept);
  };
  // The id of the send names a kept message (of group, of sender, stored
  // under msgId at sendDate): the same sender's to the same group is
  // answered as the first send was, any other refused (201).
  void AnswerRepeat(const std::string& group, const std::string& sender, const std::string& msgId,
                    const std::string& sendDate);
  // What the send does once an earlier job of its id left the stage: false
  // when it answered itself (the earlier kept), true when it goes on as a
  // message of its own.
  bool FollowEarlier(bool earlierKept, const std::string& owner, const MsgDataCachePtr& record);
  // Messages of types "2" and "13": to every other member and the sender's
  // other devices at once, nothing kept.
  void SendTransientGroupMsg();
  // False when the stage took nothing (answered 501).
  // askTable: the id (the client's) is checked against the table first;
  // record: the message's cache record.
  bool StoreAndForward(const std::vector<MemberRow>& members, bool askTable, const MsgDataCachePtr& record);
  WexCommon::FileClaim SaveMsgToFile(WexCommon::NoticeFile* made);
  std::vector<WexCommon::StoreStage::Row> MessageRows(bool revoked) const;
  // The 804 the members' notices share, in the reply object and as a copy.
  std::shared_ptr<const WexNetIO::ResponseBuffer> noticeFrame();
  // A member's live notice, and its files written from it.
  WexNetIO::ResponseBufferPtr NoticeFor(const WexNetIO::ResponseBuffer& common, const Delivery& d) const;
  // False when a file of the member could not be made the job's own.
  bool SaveNotices(const WexCommon::MessageStore& store, FileClaims& claims, Delivery& d) const;

  std::string groupId_, groupName_, groupType_;
  std::string tenant_, senderId_, platform_, senderName_;
  std::string msgId_, extData_, contentType_, contentLength_, sendDate_;
  std::string msgFlag_, subject_, msgType_, attachments_, folder_;
  std::shared_ptr<RecordHold> hold_ = std::make_shared<RecordHold>();
};

// 419 on links this server opened; it opens none, so nothing arrives here.
class SendMsgReplyHandler : public GroupCommandHandler {
 public:
  SendMsgReplyHandler();
};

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
