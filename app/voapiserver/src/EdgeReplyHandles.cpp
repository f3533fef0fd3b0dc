/*
 * Turns replies from the backend servers into answers for the clients waiting on the text
 * protocol. The sequence number links the two sides: HandleMessage ends the edge request with it,
 * takes the waiting connection stored under it, and sends the document that the concrete handler
 * builds from the reply. When no reply comes in time, the time-out handler refuses the waiting
 * client through the same table. The error replies travel the other way, back along the edge link.
 */
#include "EdgeReplyHandles.h"

#include "GatewayAnswers.h"
#include "common/TextHelpers.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexnetio4/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

using WexCommon::CDataSection;
using WexCommon::EscapeXml;
using WexNetIO::RequestBufferPtr;

// ---- CCLHandler ----------------------------------------------------------------

void CCLHandler::HandleMessage(const RequestBufferPtr& request) {
  // A request that is not accepted is dropped here without an answer from this method. An accepted
  // one is acknowledged with its own command, flag 0 and a new sequence.
  if (!acceptRequest(request)) return;
  setCommand(request->command_);
  setSequence(WexCommon::nextSequence());
  setErrorFlag(0);
  if (response_buffer_->connection_) response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

namespace {

// The error form of these handlers: the request's command, the code as the
// only parameter, flag 1 and the sequence given, on the request's link.
void sendCodeReply(WexCommon::HandlerCommon& h, int code, uint32_t sequence) {
  // Clears whatever the handler had already put into the response, so the code really is the only
  // parameter.
  h.resetResponse();
  if (h.request()) h.setCommand(h.request()->command_);
  h.addParamInt(code);
  h.setErrorFlag(1);
  h.setSequence(sequence);
  if (h.response()->connection_) h.response()->connection_->sendBundleMessage(h.response());
}

}  // namespace

// Takes a new sequence, whereas the EdgeReplyHandle form below sends 0.
void CCLHandler::sendErrorReply(int code) { sendCodeReply(*this, code, WexCommon::nextSequence()); }

// ---- EdgeReplyHandle -----------------------------------------------------------------

void EdgeReplyHandle::sendErrorReply(int code) { sendCodeReply(*this, code, 0); }

void EdgeReplyHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  const uint32_t sequence = request->sequence_;
  // Only the reply that ends its request is relayed: a second reply, one
  // for a request that timed out, or one nobody asked for finds nothing.
  if (!netio_->RemoveEdgeRequest(sequence)) return;
  // take hands out the connection for this sequence; an empty result means no client is left to
  // answer, so no document is built.
  const WexNetIO4::TcpConnectionPtr waiting = PendingReplies::take(sequence);
  if (!waiting) return;
  auto answer = std::make_shared<WexNetIO4::ResponseBuffer>();
  fillSuccess(*answer, document(), HeaderNames::kCapitalised);
  waiting->sendBundleMessage(answer);
}

std::string EdgeReplyHandle::firstParam() const {
  // An absent request or an empty parameter list gives an empty string, so callers need no check
  // of their own.
  return request_buffer_ && !request_buffer_->params_.empty() ? request_buffer_->params_.front()
                                                              : std::string();
}

int64_t EdgeReplyHandle::firstParamNumber() const { return WexCommon::ParseLeadingInt(firstParam()); }

int EdgeReplyHandle::flag() const { return request_buffer_ ? request_buffer_->flag_ : 0; }

// ---- the documents -------------------------------------------------------------------

std::string EdgeSendMsgHandle::document() const {
  // The first parameter counts as a message id only with flag 0. Otherwise the msgid element stays
  // in the document but is empty, and the flag becomes the result.
  const std::string id = flag() == 0 ? firstParam() : std::string();
  return replyDocument(flag(), "", "<msgid>" + EscapeXml(id) + "</msgid>");
}

std::string EdgeGetOnlineUserInfoHandle::document() const {
  // A separator goes before an element only when something is written
  // already, so leading empty parameters leave no trace.
  std::string params, props;
  // Parameters "", "", "a", "", "b" become "a||b": the two leading empties vanish, while the one
  // in the middle keeps its place.
  for (const auto& p : request_buffer_->params_) {
    if (!params.empty()) params += "|";
    params += p;
  }
  for (const auto& h : request_buffer_->headers_) {
    if (!props.empty()) props += "|";
    props += h.first + "=" + h.second;
  }
  return replyDocument(flag(), "",
                       "<param>" + EscapeXml(params) + "</param><prop>" + EscapeXml(props) +
                           "</prop><content>" + CDataSection(request_buffer_->content_) +
                           "</content>");
}

std::string EdgeVerifyTokenHandle::document() const {
  // A result needs both flag 0 and a parameter to read it from; an error reply or an empty one
  // gives 2.
  const bool answered = flag() == 0 && !request_buffer_->params_.empty();
  return replyDocument(answered ? firstParamNumber() : 2, "", "");
}

bool EdgeUpdateOrgCacheHandle::answersOutcomeFirst(uint16_t c) {
  // Membership matters only for replies with flag 0. Command 1003 with first parameter "220" is
  // reported as 220, while command 1010 with the same parameter is reported as 0, because there
  // the value is not taken as an outcome.
  return (c >= 1000 && c <= 1005) || (c >= 1024 && c <= 1032) || c == 1036 || c == 1037 ||
         (c >= 1058 && c <= 1066) || c == 1069;
}

std::string EdgeUpdateOrgCacheHandle::document() const {
  int64_t result = 0;
  if (flag() != 0) {
    // An error reply without a parameter carries no code, so 220 stands in for it.
    result = request_buffer_->params_.empty() ? 220 : firstParamNumber();
  } else if (answersOutcomeFirst(request_buffer_->command_) && firstParam() == "220") {
    // The organisation server reports a change that failed in a plain reply.
    result = 220;
  }
  return replyDocument(result, "", "");
}

std::string EdgeUpdateGroupCacheHandle::document() const {
  int64_t result = 0;
  // Unlike the organisation handler above, a reply with flag 0 is always a success here, whatever
  // its first parameter says.
  if (flag() != 0) result = request_buffer_->params_.empty() ? 220 : firstParamNumber();
  return replyDocument(result, "", "");
}

std::string EdgeWatchDogServiceHandle::document() const {
  // The body is a plain list of name=value pairs parted by semicolons; the values are XML-escaped,
  // but a semicolon inside one is not marked.
  return replyDocument(0, "",
                       "VoServerCode=" + EscapeXml(getProperty("voservercode")) +
                           ";ServerIP=" + EscapeXml(getProperty("serverip")) +
                           ";ServerPort=" + EscapeXml(getProperty("serverport")) +
                           ";Status=" + EscapeXml(getProperty("status")));
}

std::string EdgeAddUpdateDelAddinCacheHandle::document() const { return replyDocument(0, "", ""); }

std::string EdgePushDefaultHandle::document() const {
  return replyDocument(getProperty("status"), getProperty("resultdesc"), "");
}

std::string EdgeStatusDefaultHandle::document() const {
  // Commands other than 772 pass on the status property alone. For 772 the result is always 0 and
  // the content carries the list.
  if (request_buffer_->command_ != 772) return replyDocument(getProperty("status"), "", "");
  std::string states = request_buffer_->content_;
  if (getProperty("DataZip") == "1") {
    // The caller reads the list as text: the status server's compression
    // stays between the servers.
    std::string inflated;
    if (utils_->UnCompress(states, inflated)) {
      // Swapped in only after inflation succeeds; on failure the content goes out as it was
      // received, with a warning in the log.
      states.swap(inflated);
    } else {
      utils_->writeLog(WexUtils::WARN, "EdgeStatusDefaultHandle: a compressed 772 reply does not inflate");
    }
  }
  return replyDocument(0, "", CDataSection(states));
}

// ---- time-out ----------------------------------------------------------------------------

void EdgeRequestTimeOutHandle::HandleMessage(const WexNetIO::EdgeRequestPtr& request) {
  // The sequence comes from the response stored with the edge request, so without one there is no
  // key to find the waiting client by.
  if (!request || !request->response_) return;
  PendingReplies::refuse(request->response_->sequence_, 929);
}

// A plain function, because the edge layer takes a callback; the handler keeps nothing between
// calls, so a temporary one is enough.
void edgeRequestTimeOutCallback(const WexNetIO::EdgeRequestPtr& request) {
  EdgeRequestTimeOutHandle handle;
  handle.HandleMessage(request);
}

}  // namespace VoApiServer
}  // namespace TorvikServer
