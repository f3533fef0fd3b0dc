// The handler classes of the message road (129, 257, 600 to 612, 640) with
// the checks their entries make: the parser's verdict and the number of
// parameters, each refusal in the class's own error form. The work of each
// command is its class's HandleBody, in the file of its group:
// MsgSendHandler.cpp (601), MassSendHandlers.cpp (605, 257),
// MsgReadHandlers.cpp (602, 603, 606), OfflineNoticeHandlers.cpp (600,
// 604), MsgRevokeHandler.cpp (640), SignalHandlers.cpp (129, 607 to 609),
// FavouriteHandlers.cpp (610 to 612).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "DataCacheManager.h"
#include "MessageDB.h"
#include "MsgHandlerBase.h"

namespace TorvikServer {
namespace VOMessageServer {

// What one class checks before its work.
struct EntryChecks {
  const char* nullLog;   // logged for a null request; nullptr: nothing
  const char* stateLog;  // logged for a request that did not parse
  ErrorReplyForm form;
  // The parameters a request must have: at least minParams and at most
  // maxParams; a request outside is refused with 220 after countLog (when
  // given), unless countLogOnly, which logs it and does the work anyway.
  std::size_t minParams = 0;
  std::size_t maxParams = static_cast<std::size_t>(-1);
  const char* countLog = nullptr;
  bool countLogOnly = false;
};

class CheckedHandler : public MsgHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  explicit CheckedHandler(const EntryChecks& checks);
  // The command's work, once the checks passed.
  virtual void HandleBody() {}

 private:
  const EntryChecks& checks_;
};

// 129: an audio signal relayed to its target as notice 830.
class AudioSignalHandle : public CheckedHandler {
 public:
  AudioSignalHandle();

 protected:
  void HandleBody() override;
};

// 257, the receivers of a mass message on a link this server opened: the
// waiting 605 goes on with them (EdgeSendMassHandle).
class EdgeGetMassReceiverHandle : public CheckedHandler {
 public:
  EdgeGetMassReceiverHandle();

 protected:
  void HandleBody() override;
};

struct PendingNotice;

// 600: the requester's pending notices of its platform, oldest first; in
// pages when a login server asks for them so (PagedAnswer).
class MsgGOMHandler : public CheckedHandler {
 public:
  MsgGOMHandler();

 protected:
  void HandleBody() override;

 private:
  // Keeps of the read notices those to hand out, in their order: those of
  // messages only once the message has its rows; one whose message never
  // got them is removed once it is OrphanNoticeSeconds old.
  // Those whose rows did not answer are moved to `waiting` where given.
  void keepDeliverable(const WexCommon::MessageStore& store, const std::string& ssid,
                       std::vector<PendingNotice>& notices, std::vector<PendingNotice>* waiting = nullptr);
  // One notice to the requester, as it stands in its file.
  void sendNotice(WexCommon::StoredNotice& notice);
};

// 601: the one-to-one message. Cached on the request's thread; its file,
// notice files and rows through the storing stage, then the reply and the
// notices 800; 501 and no notice when it could not be kept. Message types
// "2" and "13" are relayed to the receiver's online platforms (602 frames)
// and not stored.
class MsgSendHandler : public CheckedHandler {
 public:
  MsgSendHandler();

 protected:
  void HandleBody() override;

 private:
  // What the handler knows of the message; the heap copy that delivers it
  // takes it whole.
  struct Message {
    std::string sendDate;  // microseconds, when the handler was made
    std::string msgId;
    std::string recvUserId;  // parameter 0 up to "@", upper-cased
    std::string recvUserName;
    std::string senderUserId;  // _userid_ upper-cased
    std::string senderUserName;
    std::string ssid;  // _ssid_ upper-cased
    std::string msgType;
    std::string dataPath;   // <SSID>/message/<YYYYMMDD> of the send date
    std::string recvUsers;  // receiver id ";" receiver name
    std::string attachments;
    // The message's record in the cache, while the send holds it.
    RecordHoldPtr hold = std::make_shared<RecordHold>();
  };

  // False when the request was refused (answered).
  bool checkReceiver();
  void sendReply();
  void sendDirect();
  void buildDirectNotice();
  MsgDataCachePtr cacheRecord() const;
  std::shared_ptr<MsgSendHandler> heapCopy() const;
  // Files, rows and notices through the storing stage; the reply once they
  // are kept. askTable: the id is first checked against the month's table;
  // record: the message's cache record. False when the stage took nothing
  // (answered 501).
  bool store(bool askTable, const MsgDataCachePtr& record);
  MsgDBRecord dbRecord(bool revoked) const;
  void buildNewMsgNotice();
  // The receiver's notice and the one of the sender's other platforms.
  std::vector<HeldNoticePtr> holdNotices();
  void pushToCustomer();

  Message m_;
};

// 602: a message's content, from the cache or from its file.
class MsgReadHandler : public CheckedHandler {
 public:
  MsgReadHandler();

 protected:
  void HandleBody() override;

 private:
  void replyFromCache(const MsgDataCache& cached);
  // 0 when the reply was filled from the file, else the refusal: 600 (not
  // found) or 912 (not the requester's message).
  int BuildMsgFromFile(const std::string& msgId, int64_t sendDate);
  void replyNotFound(const std::string& msgId);
};

// 603: a receiver read a message: the open date, the read receipt 801 to
// its sender, 811 to the reader's other platforms, and the read mark on
// the other platform's pending notice.
class MsgSetReadedHandler : public CheckedHandler {
 public:
  MsgSetReadedHandler();

 protected:
  void HandleBody() override;

 private:
  void replyRead(const std::string& msgId);
  void buildReadNotice(const std::string& msgId);
  void notifyReadReceipts(const std::string& msgId, const std::string& senderId);

  std::string open_date_;
  std::string ack_id_;
};

// 604: a pending notice acknowledged.
class ACKHandler : public CheckedHandler {
 public:
  ACKHandler();

 protected:
  void HandleBody() override;
};

// 605: a mass message; its receivers are asked of the organisation server
// (the status server for Wex_Online) with 257.
class MsgSendMassHandler : public CheckedHandler {
 public:
  MsgSendMassHandler();

 protected:
  void HandleBody() override;
};

// The waiting 605 once its receivers came: cached on the thread of the 257
// reply, then filed and stored through the storing stage, answered once
// kept and announced.
class EdgeSendMassHandle : public CheckedHandler {
 public:
  EdgeSendMassHandle();

 protected:
  void HandleBody() override;

 private:
  struct Receiver {
    std::string id, name;
    bool named = false;  // the entry carried ";"
  };
  void sendReply();
  MsgDataCachePtr cacheRecord() const;
  std::shared_ptr<EdgeSendMassHandle> heapCopy() const;
  // Files, rows and notices through the storing stage; the reply once they
  // are kept, then the notices (the paced queue's for many receivers).
  // askTable: the id is first checked against the month's table; record:
  // the message's cache record. False when the stage took nothing
  // (answered 501).
  bool store(bool askTable, const MsgDataCachePtr& record);
  MsgDBRecord dbRecord(bool revoked) const;
  void buildNewMsgNotice();
  void announce(const std::shared_ptr<const WexNetIO::ResponseBuffer>& frame,
                const std::vector<HeldNoticePtr>& receivers, const std::string& ssid);

  std::string send_date_;
  std::string msg_id_;
  std::string recv_users_;  // the list of plain-named receivers
  std::vector<Receiver> receivers_;
  std::string data_path_;
  // The message's record in the cache, while the send holds it.
  RecordHoldPtr hold_ = std::make_shared<RecordHold>();
};

// 606: who received a message, or who opened it.
class MsgGetRecvUsersHandler : public CheckedHandler {
 public:
  MsgGetRecvUsersHandler();

 protected:
  void HandleBody() override;
};

// 607: an audio/video invitation (notice 822 to the invited user).
class MsgCmdSendAVHandler : public CheckedHandler {
 public:
  MsgCmdSendAVHandler();

 protected:
  void HandleBody() override;

 private:
  std::string send_time_;
  std::string ack_id_;
};

// 608: the answer to an invitation (823 to the inviter, 824 to the
// answering user's other platforms).
class MsgCmdReturnAVHandler : public CheckedHandler {
 public:
  MsgCmdReturnAVHandler();

 protected:
  void HandleBody() override;

 private:
  std::string send_time_;
  std::string ack_id_;
};

// 609: a command message to a list of receivers (notice 825).
class MsgSendCmdHandler : public CheckedHandler {
 public:
  MsgSendCmdHandler();

 protected:
  void HandleBody() override;
};

// 610: a favourite added.
class MsgCollectHandler : public CheckedHandler {
 public:
  MsgCollectHandler();

 protected:
  void HandleBody() override;
};

// 611: the requester's favourites.
class MsgGetCollectHandler : public CheckedHandler {
 public:
  MsgGetCollectHandler();

 protected:
  void HandleBody() override;
};

// 612: a favourite deleted.
class MsgDelCollectHandler : public CheckedHandler {
 public:
  MsgDelCollectHandler();

 protected:
  void HandleBody() override;
};

// 640: a message taken back by its sender within the revoke window.
class MsgRevokeHandler : public CheckedHandler {
 public:
  MsgRevokeHandler();

 protected:
  void HandleBody() override;

 private:
  // Removes the message's own notices (the new-message notices of its
  // sender under its id) of each receiver and of the sender.
  bool DeleteMsgNotify(const std::vector<std::string>& receivers, const std::string& sender);
  // The log line of a removal of one of its files (none when removed).
  void logRemoval(WexCommon::StoreRemoval removal, const std::string& path) const;
  void SendRevokeReply(int32_t status);
  void BuildRevokeNotice();
  void NotifySenderPlatforms();
  void NotifyReceivers(const std::vector<std::string>& receivers);

  std::string msg_id_, ssid_, user_id_, data_path_, send_date_, fguid_;
};

// The receivers' joined entries of a command message: B[i] ";" C[i] "@"
// A[i], joined by "|" (lists of one length).
std::string joinReceiverList(const std::vector<std::string>& tenants, const std::vector<std::string>& ids,
                             const std::vector<std::string>& names);

}  // namespace VOMessageServer
}  // namespace TorvikServer
