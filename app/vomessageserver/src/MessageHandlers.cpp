/*
 * Every command class passes its own table of entry checks to CheckedHandler, whose HandleMessage
 * is the one road into the work. A request first goes through enter(), then its parameter count is
 * held against the table's range, and HandleBody runs last. Refusals leave through sendErrorReply
 * in the form the table named, which the base received at construction. Handlers keep only a
 * reference to their table, so the tables are constants that outlive them. joinReceiverList stands
 * apart and only formats text.
 */
#include "MessageHandlers.h"

#include "MsgFiles.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

namespace {

// As a maximum this lets through an empty list alone: with one parameter, 1 > 0 and the 600 is
// refused with 220.
constexpr std::size_t kNoParams = 0;

const EntryChecks kAudioSignal{"AudioSignalHandle: RequestBufferPtr is NULL!",
                               "AudioSignalHandle: kRequestStateError!", ErrorReplyForm::Plain};
// The answer of a peer: nothing goes back to it.
const EntryChecks kMassReceivers{nullptr, nullptr, ErrorReplyForm::None};
const EntryChecks kGetOfflineNotices{"MsgGOMHandler: RequestBufferPtr is NULL!",
                                     "MsgGOMHandler: kRequestStateError!",
                                     ErrorReplyForm::Plain,
                                     0,
                                     kNoParams,
                                     "MsgGOMHandler: GOM_RQ_PARAMS_NUM is error!"};
// Parameters 0 and 1 exist whenever HandleBody runs, since a count of 0 or 1 is refused. The
// maximum, -1 cast to size_t, is the largest value and so sets no upper limit.
const EntryChecks kSend{"MsgSendHandler: RequestBufferPtr is NULL!",
                        "MsgSendHandler: kRequestStateError!",
                        ErrorReplyForm::Plain,
                        2,
                        static_cast<std::size_t>(-1),
                        "MsgSendHandler: MSG_RQ_PARAMS_NUM is error!"};
// The count fields keep their defaults, 0 to the largest size_t, so the count never refuses a 602.
const EntryChecks kRead{"MsgReadHandler: RequestBufferPtr is NULL!", "MsgReadHandler: kRequestStateError!",
                        ErrorReplyForm::Fresh};
// Too few parameters are logged and the read is recorded all the same.
const EntryChecks kSetRead{"SMR::HandleMessage: RequestBufferPtr is NULL!",
                           "SMR::HandleMessage: req_status_error!",
                           ErrorReplyForm::Plain,
                           3,
                           static_cast<std::size_t>(-1),
                           "SMR::HandleMessage: params_num_error,num=%1%,platform=%2%!",
                           true};
const EntryChecks kAck{"ACKHandler: RequestBufferPtr is NULL!", "ACKHandler: kRequestStateError!",
                       ErrorReplyForm::Plain};
// Used by both halves of the mass send. An empty parameter list is refused with 220 and no log
// line, as countLog stays null.
const EntryChecks kSendMass{nullptr, nullptr, ErrorReplyForm::Plain, 1};
const EntryChecks kGetRecvUsers{"MsgGetRecvUsersHandler::HandleMessage: RequestBufferPtr is NULL!",
                                "MsgGetRecvUsersHandler::HandleMessage: req_status_error!", ErrorReplyForm::Plain};
// The audio/video commands are refused with 220 when they do not parse,
// like every other class.
const EntryChecks kSendAV{"MsgCmdSendAVHandler: RequestBufferPtr is NULL!", nullptr, ErrorReplyForm::Fresh};
const EntryChecks kReturnAV{"MsgCmdReturnAVHandler: RequestBufferPtr is NULL!", nullptr, ErrorReplyForm::Fresh};
// The command message and the three favourite commands share their texts.
const EntryChecks kSendCmd{"MsgSendCmdHandler: RequestBufferPtr is NULL!", "MsgSendCmdHandler: req_status_error!",
                           ErrorReplyForm::Fresh};
const EntryChecks kRevoke{"MsgRevokeHandler::HandleMessage: RequestBufferPtr is NULL!",
                          "MsgRevokeHandler::HandleMessage: req_status_error!", ErrorReplyForm::Plain};

}  // namespace

// The reference is stored, not a copy, so the table passed in must live as long as the handler.
CheckedHandler::CheckedHandler(const EntryChecks& checks) : MsgHandlerBase(checks.form), checks_(checks) {}

void CheckedHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  // This comes before params_ is read, because a null request is among the cases enter() is there
  // to stop.
  if (!enter(request, checks_.nullLog, checks_.stateLog)) return;
  const std::size_t count = request->params_.size();
  if (count < checks_.minParams || count > checks_.maxParams) {
    // Only the read's line names the count and the platform.
    if (checks_.countLogOnly)
      utils_->writeLog(WexUtils::ERROR, checks_.countLog, count, getProperty("_platform_"));
    else if (checks_.countLog)
      utils_->writeLog(WexUtils::ERROR, "%1%", checks_.countLog);
    // With countLogOnly the flow falls through to HandleBody. A 603 with 2 parameters is logged,
    // as 2 < 3, and still worked on, so its body cannot count on parameter 2 being there.
    if (!checks_.countLogOnly) {
      sendErrorReply(220);
      return;
    }
  }
  HandleBody();
}

AudioSignalHandle::AudioSignalHandle() : CheckedHandler(kAudioSignal) {}
EdgeGetMassReceiverHandle::EdgeGetMassReceiverHandle() : CheckedHandler(kMassReceivers) {}
MsgGOMHandler::MsgGOMHandler() : CheckedHandler(kGetOfflineNotices) {}
// Stamped at construction, so the time spent in the entry checks does not move the send date.
MsgSendHandler::MsgSendHandler() : CheckedHandler(kSend) { m_.sendDate = CurrentSendDate(); }
MsgReadHandler::MsgReadHandler() : CheckedHandler(kRead) {}
MsgSetReadedHandler::MsgSetReadedHandler() : CheckedHandler(kSetRead) {}
ACKHandler::ACKHandler() : CheckedHandler(kAck) {}
MsgSendMassHandler::MsgSendMassHandler() : CheckedHandler(kSendMass) {}
MsgGetRecvUsersHandler::MsgGetRecvUsersHandler() : CheckedHandler(kGetRecvUsers) {}
MsgCmdSendAVHandler::MsgCmdSendAVHandler() : CheckedHandler(kSendAV) {}
MsgCmdReturnAVHandler::MsgCmdReturnAVHandler() : CheckedHandler(kReturnAV) {}
MsgSendCmdHandler::MsgSendCmdHandler() : CheckedHandler(kSendCmd) {}
// The favourite commands use the table of 609, so a parameter minimum added to kSendCmd would bind
// 609 to 612 alike.
MsgCollectHandler::MsgCollectHandler() : CheckedHandler(kSendCmd) {}
MsgGetCollectHandler::MsgGetCollectHandler() : CheckedHandler(kSendCmd) {}
MsgDelCollectHandler::MsgDelCollectHandler() : CheckedHandler(kSendCmd) {}
MsgRevokeHandler::MsgRevokeHandler() : CheckedHandler(kRevoke) {}
EdgeSendMassHandle::EdgeSendMassHandle()
    : CheckedHandler(kSendMass), send_date_(std::to_string(utils_->DateTimeMsecs())) {}

// Tenants T1, T2 with ids u1, u2 and names Ann, Bob give "u1;Ann@T1|u2;Bob@T2"; empty lists give
// an empty string.
std::string joinReceiverList(const std::vector<std::string>& tenants, const std::vector<std::string>& ids,
                             const std::vector<std::string>& names) {
  std::string out;
  // The shortest list ends the loop, so no index runs past its vector: 3 ids with 2 names give 2
  // entries.
  for (std::size_t i = 0; i < ids.size() && i < tenants.size() && i < names.size(); ++i) {
    if (i > 0) out += '|';
    out += ids[i] + ";" + names[i] + "@" + tenants[i];
  }
  return out;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
