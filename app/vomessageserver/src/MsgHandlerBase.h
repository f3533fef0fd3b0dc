// The message server's handler base: the shared handler base with the
// server's error-reply forms, its caches and its tables, the checks every
// handler's entry makes before the work, and the rules several handlers
// share: send dates and message folders from requests, who may see a
// message, and the claim of a message id.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "DataCacheManager.h"
#include "MessageDB.h"
#include "common/HandlerCommon.h"
#include "common/MessageStore.h"
#include "common/MsgCodec.h"
#include "common/StoreStage.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

class DataCacheManager;

using WexCommon::ErrorReplyForm;

// The widest message id a client may choose: the width of the tables' GID.
constexpr std::size_t kMaxMessageIdBytes = 50;

class MsgHandlerBase : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override;

  // Opens the storing stage at the start (its journal replayed) before any
  // request, rather than with the first message.
  static void OpenStoreStage() { storeStage(); }

  // The fate of a message id in the cache: Fresh (now this message's; its
  // record is cached, pinned), InFlight (a send of the id is still in the
  // storing stage: this one waits for its outcome), Repeat (the same sender
  // sent it before and it is kept: it gets the first reply again and
  // nothing is stored twice), Taken (another sender's, kept).
  enum class IdClaim { Fresh, InFlight, Repeat, Taken };

  // A send's hold on its record in the cache, from its claim to the end of
  // its job: a kept message's record stays, as an ordinary one; a message
  // not kept takes its record back. Only the record it stored is touched.
  struct RecordHold {
    std::string tenant, msgId;
    uint64_t pin = 0;
    bool held = false;
    void release(bool kept);
  };
  using RecordHoldPtr = std::shared_ptr<RecordHold>;

 protected:
  explicit MsgHandlerBase(ErrorReplyForm form);

  // The first steps of every entry: a null request is logged (nullLog, when
  // given) and dropped; the request is attached; one the parser marked as
  // broken is logged (stateLog) and answered with 220. False: nothing more
  // to do.
  bool enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog, const char* stateLog);

  DataCacheManager& dataCache() const;
  MessageDB& messageDB() const;

  // A send date a request names: decimal microseconds with an optional
  // sign; the time now for an empty text. False for anything else.
  static bool readSendDate(const std::string& text, int64_t& micros);
  // A message id a client gave: a plain name that fits the tables' GID.
  static bool isClientMessageId(const std::string& msgId);
  // A message folder a client gave back: exactly "<the requester's
  // tenant>/message/<8 digits>", the tenant compared ignoring case.
  bool isRequestersFolder(const std::string& folder) const;
  // The user id of a receivers' entry: the text before ";".
  static std::string entryUserId(const std::string& entry);

  // Whether the requester (_ssid_, _userid_) sent or received the message:
  // by its cache record when the record names its receivers, else by the
  // headers of its message file (when given and naming the receivers),
  // else by the month's tables; none when their query failed.
  std::optional<bool> requesterIsParty(const MsgDataCache* cached, const WexCommon::MsgHeaders* file,
                                       const std::string& month, const std::string& msgId);
  // The error a request gets for requesterIsParty's answer: 0 for a party,
  // 912 for none, 501 when the database could not tell.
  static int partyRefusal(const std::optional<bool>& party) { return !party ? 501 : *party ? 0 : 912; }

  // The send an id names already: its id as it was sent (the tenant's id
  // in any case is one id) and its send date, which its repeat is answered
  // with.
  struct FirstSend {
    std::string msgId, sendDate;
    bool sameSender = false;
  };
  // Claims the tenant's id for the record (its tenantId and senderId name
  // the sender) in the cache: for Fresh, hold holds the record; for the
  // others, first tells of the earlier send. A Fresh or InFlight id the
  // client chose is then asked of the month's table (monthClaim) before
  // anything is written.
  IdClaim claimMessageId(const std::string& msgId, const MsgDataCachePtr& record, RecordHold& hold,
                         FirstSend& first);
  // The storing stage's check of a fresh id against the month's message
  // table: a row of the same sender is a repeat (answered as the first
  // send: its id and date), of another sender the id is taken (answered as
  // refused); either way nothing is written, and the send's record goes.
  static WexCommon::StoreStage::Claim monthClaim(const std::string& msgId, const std::string& senderId,
                                                 const std::string& sendDate, const RecordHoldPtr& hold,
                                                 std::function<void(const FirstSend&)> repeat,
                                                 std::function<void()> taken);

  // The new-message notice 800 of a one-to-one or mass send in the reply
  // object: the request's sequence and flag, [id, sender, sender's tenant,
  // sender's name, send date], the request's subject, flag, type, source
  // and extension type, the folder and the Ack.
  void startNewMsgNotice(const std::string& msgId, const std::string& senderId, const std::string& ssid,
                         const std::string& senderName, const std::string& sendDate, const std::string& dataPath);

  // The server's storing stage: stored messages are answered only once
  // their files and rows are kept.
  static WexCommon::StoreStage& storeStage();

  // A handler of this class on the heap, for an answer that comes once the
  // stage is done: the same request (nobody changes it any more) and a
  // reply of its own on the same connection; its own members the caller
  // copies.
  template <class T>
  std::shared_ptr<T> heapCopyOf() const {
    auto copy = std::make_shared<T>();
    copy->request_buffer_ = request_buffer_;
    copy->response_buffer_->connection_ = response_buffer_->connection_;
    return copy;
  }

  // What the file tasks of one message found in the store, for its undo
  // and its answer.
  struct MsgClaims {
    // The message file the job made its own (its undo takes it back);
    // written by its file task, read by the undo after every task ended.
    WexCommon::NoticeFile msgFile;
    // A file of the id is another message's: the send is refused with 201.
    std::atomic<bool> taken{false};
  };
  using MsgClaimsPtr = std::shared_ptr<MsgClaims>;

  // The task that claims the message file of a send of the sender (a file
  // of the id is replaced only when it is the sender's own earlier attempt
  // of this server); false from it fails the message. A withdrawn message
  // writes none. Its lane is the tenant's id, folded.
  static WexCommon::StoreStage::FileTask messageFile(const WexCommon::MessageStore& store, const MsgClaimsPtr& claims,
                                                     const std::string& tenant, const std::string& folder,
                                                     const std::string& msgId, const std::string& sender,
                                                     std::function<WexCommon::MsgHeaders()> headers,
                                                     std::function<std::string()> body, const char* who);
  // Who a send is, for the storing stage's id authority (Message::owner): a
  // message of this server (its id as sent, its sender, its send date).
  // Any other owner (a command's notice) is no message a send repeats.
  static std::string ownerOfMessage(const std::string& msgId, const std::string& sender, const std::string& sendDate);
  // What a send of an id that another job held in the stage does once that
  // job left (Message::afterEarlier): after a kept message of the same
  // sender it is that message's repeat (repeat answers it with the first
  // send), after another's kept message the id is taken (taken answers
  // it); after a message not kept, or a command's notice, it is a message
  // of its own: it goes on, its record cached (pinned) if the cache has
  // none of the id.
  static std::function<bool(bool, bool, const std::string&)> followEarlier(
      const std::string& sender, const RecordHoldPtr& hold, const MsgDataCachePtr& record,
      std::function<void(const FirstSend&)> repeat, std::function<void()> taken);

  // A notice to one user of a stored message: filed for the platforms of
  // its mask before the message is answered, sent live once it is kept.
  struct HeldNotice {
    // The frame the message's notices share, and this user's headers over it.
    std::shared_ptr<const WexNetIO::ResponseBuffer> frame;
    std::vector<std::pair<std::string, std::string>> own;
    std::string tenant, from, user;
    int32_t mask = 0;
    // The notice files the job made its own (its undo takes them back).
    std::vector<WexCommon::NoticeFile> owned;
    // The user's frame, made by the file task, for the live notice.
    WexNetIO::ResponseBufferPtr made;
    // The user's frame, without _resource_type_.
    WexNetIO::ResponseBufferPtr build() const;
  };
  using HeldNoticePtr = std::shared_ptr<HeldNotice>;
  // The reply object's frame as it is now, for the notices to share.
  std::shared_ptr<const WexNetIO::ResponseBuffer> noticeFrame() const;
  static HeldNoticePtr holdNotice(const std::shared_ptr<const WexNetIO::ResponseBuffer>& frame,
                                  std::vector<std::pair<std::string, std::string>> own, const std::string& tenant,
                                  const std::string& from, const std::string& user, int32_t mask);
  // The task that files the notice 800 named msgId (lane: its user), never
  // over another message's notice; a withdrawn message files none.
  // keepFrame: the user's frame is kept for the live notice (else built
  // again when it leaves).
  static WexCommon::StoreStage::FileTask noticeFiles(const WexCommon::MessageStore& store, const MsgClaimsPtr& claims,
                                                     const HeldNoticePtr& notice, const std::string& msgId,
                                                     bool keepFrame = true);
  // The order name of the requester's connection, and the row that shows
  // a message of the send date kept.
  std::string senderOrder() const;
  static WexCommon::StoreStage::KeptRow keptRow(const std::string& sendDate);
  // The message's rows (NewMsg's, of the record for a withdrawn or kept
  // message) and the month's tables when they are missing.
  void setMessageRows(WexCommon::StoreStage::Message& m, std::function<MsgDBRecord(bool revoked)> record) const;
  // Takes back what the message's file tasks made, nothing else.
  static void undoFiles(const WexCommon::MessageStore& store, const MsgClaims& claims,
                        const std::vector<HeldNoticePtr>& notices);
  // The notice on a login server's link, with its mask: the receiver's
  // link (SessionMgr::GetConnectionFor), so its notices keep their order.
  static void sendNotice(const HeldNotice& notice);

 private:
  ErrorReplyForm form_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
