/*
 * Builds, sends and answers the framed messages that servers exchange over their links, around one
 * base handler that holds a request buffer and a response buffer. A handler normally takes a
 * request with acceptRequest, which also ties the response to the request's link, then fills the
 * response through the setters and sends it. Error replies share that response buffer and differ
 * in what they keep of it and whether they echo identity headers or the sequence. The login
 * handlers mark links as verified, and the two wrapper functions near the end refuse requests by
 * testing that mark before a handler runs. Sequence numbers come from one process-wide counter
 * under a mutex.
 */
#include "common/HandlerCommon.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "common/ServerConfig.h"
#include "common/SessionMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/EdgeLogin.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using WexNetIO::EdgeRequest;
using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBufferPtr;
using WexNetIO::ResponseBuffer;
using WexNetIO::TcpConnectionPtr;

namespace {

// The highest number nextSequence hands out. The test there is "greater than", so 1000000000
// itself is still used and the number after it is 0.
constexpr int32_t kSequenceWrap = 1000000000;
constexpr uint16_t kEdgeLoginCommand = 16;
constexpr uint16_t kClientLoginCommand = 8;
constexpr uint16_t kKeepAliveCommand = 113;

// A function-local static is built on first use, so code that runs during static initialisation
// can already take a sequence number.
std::mutex& sequenceMutex() {
  static std::mutex m;
  return m;
}

// The next number to hand out, not the last one used. It is read and written only under
// sequenceMutex.
int32_t g_sequence = 0;

// The pass test of the edge-login gate, kept apart from the refusal so a
// link that already passed costs no handler object per request.
bool edgeLoginPasses(const WexNetIO::RequestBuffer& request,
                     const std::set<uint16_t>& alsoBeforeLogin) {
  // A request without a connection is not refused outright: it is judged by its command alone.
  const TcpConnectionPtr& connection = request.connection_;
  if (connection && connection->edgeLoginVerified()) return true;
  return servedBeforeEdgeLogin(request.command_) || alsoBeforeLogin.count(request.command_) != 0;
}

}  // namespace

// The response buffer is held by shared pointer because links and waiting edge requests are given
// the same buffer and may need it after the handler is gone.
HandlerCommon::HandlerCommon()
    : utils_(&WexUtils::Utils::instance()),
      netio_(&WexNetIO::NetIO::instance()),
      config_(&ServerConfig::instance()),
      response_buffer_(std::make_shared<ResponseBuffer>()) {
  response_buffer_->endpoint_ =
      boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0);
}

HandlerCommon::~HandlerCommon() = default;

void HandlerCommon::Handle(RequestBufferPtr request) { request.reset(); }

// Silent by default: the refusals in acceptRequest and answerUnserved reach the peer only from a
// class that overrides this and picks a reply form.
void HandlerCommon::sendErrorReply(int) {}

// Must run before the getters and the reply methods are of use, as it sets the request they read
// and the link they answer on. Both are stored before the state is judged, so that even the 220
// refusal can echo the command and go back on the right link.
bool HandlerCommon::acceptRequest(const RequestBufferPtr& request) {
  request_buffer_ = request;
  if (request) response_buffer_->connection_ = request->connection_;
  if (!request || request->state_ == WexNetIO::kRequestStateError) {
    sendErrorReply(220);
    return false;
  }
  return true;
}

// Differs from acceptRequest for a null request: it returns without calling sendErrorReply and
// leaves the stored request as it was. A request in the error state is only logged here;
// acceptRequest then refuses it. Either log text may be null to log nothing.
bool HandlerCommon::acceptRequestLogged(const RequestBufferPtr& request, const char* nullLog,
                                        const char* stateLog) {
  if (!request) {
    if (nullLog) utils_->writeLog(WexUtils::ERROR, "%1%", nullLog);
    return false;
  }
  if (request->state_ == WexNetIO::kRequestStateError && stateLog)
    utils_->writeLog(WexUtils::ERROR, "%1%", stateLog);
  return acceptRequest(request);
}

// Call it after acceptRequest; without a stored request it returns false and sends nothing. On a
// refusal the 302 reply has already gone out, so the caller just returns.
bool HandlerCommon::passEdgeLoginGate(const std::set<uint16_t>& alsoBeforeLogin) {
  if (!request_buffer_) return false;
  if (edgeLoginPasses(*request_buffer_, alsoBeforeLogin)) return true;
  sendResettingErrorReply(302);
  return false;
}

// The connection, the cipher and the endpoint stay as they are, so a reply built after a reset
// still goes out on the same link.
void HandlerCommon::resetResponse() {
  response_buffer_->command_ = 0;
  response_buffer_->sequence_ = 0;
  response_buffer_->flag_ = 0;
  response_buffer_->params_.clear();
  response_buffer_->headers_.clear();
  response_buffer_->content_.clear();
}

void HandlerCommon::setCommand(uint16_t command) { response_buffer_->command_ = command; }
void HandlerCommon::setSequence(uint32_t sequence) { response_buffer_->sequence_ = sequence; }
void HandlerCommon::setErrorFlag(uint8_t flag) { response_buffer_->flag_ = flag; }
void HandlerCommon::setCipher(uint8_t cipher) { response_buffer_->cipher_ = cipher; }
void HandlerCommon::addParam(const std::string& param) { response_buffer_->params_.push_back(param); }
void HandlerCommon::addParamInt(int32_t value) {
  response_buffer_->params_.push_back(std::to_string(value));
}

// Names are folded to lower case on writing and again on every lookup, which is what makes headers
// case-insensitive. A header put into the map directly under a mixed-case name would not be found
// by the getters or by removeProperty.
void HandlerCommon::setProperty(const std::string& name, const std::string& value) {
  response_buffer_->headers_[utils_->toLower(name)] = value;
}

void HandlerCommon::removeProperty(const std::string& name) {
  response_buffer_->headers_.erase(utils_->toLower(name));
}

void HandlerCommon::removeFirstParam() {
  auto& params = response_buffer_->params_;
  if (!params.empty()) params.erase(params.begin());
}

void HandlerCommon::setContent(const std::string& content) { response_buffer_->content_ = content; }

void HandlerCommon::setContentLength(int64_t length) {
  setProperty("Content-Length", std::to_string(length));
}

void HandlerCommon::setPropertyInt(const std::string& name, int32_t value) {
  setProperty(name, std::to_string(value));
}

// Only a body longer than kZipBodyAbove is compressed, and a failed compression falls back to the
// plain body. The plain branch also drops DataZip, since a buffer used before may still carry it
// and the receiver would try to inflate plain text.
void HandlerCommon::setZippedContent(const std::string& body) {
  std::string zipped;
  if (body.size() > kZipBodyAbove && utils_->Compress(body, zipped)) {
    setContent(zipped);
    setProperty("DataZip", "1");
  } else {
    setContent(body);
    removeProperty("DataZip");
  }
  // Measured after the content is set, so the header gives the size of what is sent, compressed or
  // not, rather than the size of the body passed in.
  setContentLength(static_cast<int64_t>(response_buffer_->content_.size()));
}

// Without a connection the response is dropped and the caller is not told.
void HandlerCommon::sendResponse() {
  if (response_buffer_->connection_)
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

// Reads the request's headers, while setProperty writes the response's. A missing header, an empty
// one and a missing request all give an empty string, so callers cannot tell them apart.
std::string HandlerCommon::getProperty(const std::string& name) const {
  if (!request_buffer_) return std::string();
  const auto it = request_buffer_->headers_.find(utils_->toLower(name));
  return it == request_buffer_->headers_.end() ? std::string() : it->second;
}

int64_t HandlerCommon::getPropertyInt(const std::string& name) const {
  return ParseLeadingInt(getProperty(name));
}

std::string HandlerCommon::getParam(std::size_t index) const {
  return request_buffer_ ? getParamOf(request_buffer_->params_, index) : std::string();
}

int64_t HandlerCommon::getParamInt(std::size_t index) const { return ParseLeadingInt(getParam(index)); }

std::string HandlerCommon::getContent() const {
  return request_buffer_ ? request_buffer_->content_ : std::string();
}

uint32_t HandlerCommon::getSequence() const { return request_buffer_ ? request_buffer_->sequence_ : 0; }

// An index past the end gives an empty string, so callers may ask for optional parameters without
// checking the count first.
std::string HandlerCommon::getParamOf(const std::vector<std::string>& params, std::size_t index) {
  return index < params.size() ? params[index] : std::string();
}

int64_t HandlerCommon::getParamIntOf(const std::vector<std::string>& params, std::size_t index) {
  return ParseLeadingInt(getParamOf(params, index));
}

std::string HandlerCommon::getPropertyOf(const std::map<std::string, std::string>& headers,
                                         const std::string& name) {
  const auto it = headers.find(WexUtils::Utils::instance().toLower(name));
  return it == headers.end() ? std::string() : it->second;
}

int64_t HandlerCommon::getPropertyIntOf(const std::map<std::string, std::string>& headers,
                                        const std::string& name) {
  return ParseLeadingInt(getPropertyOf(headers, name));
}

// Clears what the handler had put into the response first, so the reply's only parameter is the
// code.
void HandlerCommon::sendResettingErrorReply(int code) {
  resetResponse();
  sendKeepingErrorReply(code);
}

// Appends the code to the parameters already there: with "a" and "b" set, code 302 makes the list
// "a", "b", "302". Without a stored request, the command and sequence set before are sent as they
// stand.
void HandlerCommon::sendKeepingErrorReply(int code) {
  if (request_buffer_) response_buffer_->command_ = request_buffer_->command_;
  addParamInt(code);
  response_buffer_->flag_ = 1;
  if (request_buffer_) response_buffer_->sequence_ = request_buffer_->sequence_;
  sendResponse();
}

// The headers are set even when the request lacks them, in which case the first two go out empty.
// The platform is parsed and written again as a number, so text that follows the digits is not
// echoed.
void HandlerCommon::copyIdentityHeaders() {
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
}

void HandlerCommon::sendSessionErrorReply(int code) {
  copyIdentityHeaders();
  sendKeepingErrorReply(code);
}

// The same identity echo as the session form, but the request's sequence is not copied into the
// reply.
void HandlerCommon::sendHelloErrorReply(int code) {
  copyIdentityHeaders();
  sendEdgeLoginErrorReply(code);
}

// Maps a form chosen as data to the method that sends it. Fresh is the one form that discards the
// response built so far; None deliberately sends nothing.
void HandlerCommon::sendErrorReplyIn(ErrorReplyForm form, int code) {
  switch (form) {
    case ErrorReplyForm::IdentityEcho:
      sendSessionErrorReply(code);
      break;
    case ErrorReplyForm::Plain:
      sendKeepingErrorReply(code);
      break;
    case ErrorReplyForm::Fresh:
      sendResettingErrorReply(code);
      break;
    case ErrorReplyForm::EdgeLogin:
      sendEdgeLoginErrorReply(code);
      break;
    case ErrorReplyForm::Hello:
      sendHelloErrorReply(code);
      break;
    case ErrorReplyForm::None:
      break;
  }
}

uint16_t HandlerCommon::getCommand() const { return request_buffer_ ? request_buffer_->command_ : 0; }

// Leaves the response's sequence untouched, which is the difference from sendKeepingErrorReply.
void HandlerCommon::sendEdgeLoginErrorReply(int code) {
  if (request_buffer_) response_buffer_->command_ = request_buffer_->command_;
  addParamInt(code);
  response_buffer_->flag_ = 1;
  sendResponse();
}

// The active side's half of the login that EdgeLoginHandle checks. The order of parameters is
// fixed: name, type, link id and digest are read there by position 0 to 3. The digest covers the
// same name and link id that are sent beside it, so changing one without the other makes the check
// fail.
void HandlerCommon::sendEdgeLogin(const TcpConnectionPtr& link) {
  if (!link) return;
  response_buffer_->connection_ = link;
  response_buffer_->command_ = 16;
  addParam(config_->ServerName);
  addParam(config_->identity().typeCode);
  addParam(link->id());
  addParam(edgeLoginDigest(config_->ServerName, link->id()));
  addParam("0");
  link->sendBundleMessage(response_buffer_);
}

void HandlerCommon::sendKeepAlive(const TcpConnectionPtr& link) {
  if (!link) return;
  response_buffer_->connection_ = link;
  response_buffer_->command_ = 113;
  response_buffer_->flag_ = 0;
  // Each heartbeat takes a number from the counter that requests also use, so numbers seen by one
  // kind of message have gaps.
  response_buffer_->sequence_ = nextSequence();
  link->sendBundleMessage(response_buffer_);
}

void HandlerCommon::sendGetSysConfig() { sendConfigRequest(118, "Type"); }

void HandlerCommon::sendGetServerConfig() { sendConfigRequest(117, "serverid"); }

// Appends its parameter to the response, so a second request from the same handler would carry "0"
// twice. Use a fresh handler for each, as sendConfigStartupRequests does.
void HandlerCommon::sendConfigRequest(uint16_t command, const char* emptyHeader) {
  setCommand(command);
  addParam("0");
  setProperty(emptyHeader, "");
  setErrorFlag(0);
  setSequence(nextSequence());
  // The sequence must be set in the response before this, because the waiting entry has to carry
  // the same number as the frame sent.
  auto request = makeEdgeRequest(response_buffer_->sequence_);
  // Sent at start-up, before the links to the organisation server are up.
  request->waitForLink_ = true;
  netio_->SendEdgeRequest("4", request, false);
}

// True means that a link was found and given the message, not that the peer received it.
bool HandlerCommon::sendToServer(const std::string& serverType) {
  const TcpConnectionPtr link = SessionMgr::instance().GetConnection(serverType);
  if (!link) return false;
  link->sendBundleMessage(response_buffer_);
  return true;
}

// Every link is handed the same response buffer. The result is the number of links tried, 0 when
// no server of the type is connected.
std::size_t HandlerCommon::sendToServerType(const std::string& serverType) {
  std::vector<TcpConnectionPtr> links;
  SessionMgr::instance().GetAllConnections(serverType, links);
  for (const auto& link : links) link->sendBundleMessage(response_buffer_);
  return links.size();
}

// Built anew for each call, so a changed data path or compression setting applies from the next
// store operation on.
MessageStore HandlerCommon::messageStore() const {
  StoreForm form;
  form.compressed = config_->IsZipMsgNte != 0;
  return MessageStore(config_->dataPath, form);
}

// Stores the response buffer as the notice, so command parameters and headers must be filled in
// first. The store may also change that buffer: it removes the "_resource_type_" header, which a
// later send of the same response will then lack.
bool HandlerCommon::SaveNotifyMsg(uint16_t command, const std::string& tenantId,
                                  const std::string& fromUser, const std::string& receiverId,
                                  const std::string& platform, const std::string& name) {
  return messageStore().SaveNotifyMsg(command, tenantId, fromUser, receiverId, platform, name,
                                      *response_buffer_);
}

// Writes one notice for each platform bit that is set and returns how many succeeded. With both
// bits set and one write failing the result is 1, so compare it with the number of bits asked for
// to detect a partial save.
int HandlerCommon::SaveNotifyMsgForMask(uint16_t command, const std::string& tenantId,
                                        const std::string& fromUser, const std::string& receiverId,
                                        int32_t mask, const std::string& name) {
  int written = 0;
  if ((mask & kPcBit) && SaveNotifyMsg(command, tenantId, fromUser, receiverId, "pc", name)) ++written;
  if ((mask & kMobBit) && SaveNotifyMsg(command, tenantId, fromUser, receiverId, "mob", name)) ++written;
  return written;
}

bool HandlerCommon::DeleteNotifyMsg(const std::string& tenantId, const std::string& receiverId,
                                    const std::string& name, const std::string& platform) {
  return messageStore().DeleteNotifyMsg(tenantId, receiverId, name, platform);
}

// The entry points at this handler's own buffers instead of copying them, so later changes to the
// response show through it. The time is kept in whole seconds: 12345 ms becomes 12.
EdgeRequestPtr HandlerCommon::makeEdgeRequest(uint32_t sequence) const {
  auto request = std::make_shared<EdgeRequest>();
  request->response_ = response_buffer_;
  request->request_ = request_buffer_;
  request->sequence_ = sequence;
  request->time_ = WexNetIO::edgeNowMs() / 1000;
  return request;
}

// Being noexcept, it would end the process if an exception got out. Logging therefore has its own
// try block, and a failure there still lets the answer below go out.
void HandlerCommon::answerFailure(const RequestBufferPtr& request, const char* what) noexcept {
  try {
    utils_->writeLog(WexUtils::ERROR, "HandlerCommon: command %1% ended in an exception: %2%",
                     request ? request->command_ : 0, std::string(what));
  } catch (...) {
  }
  answerUnserved(request);
}

void HandlerCommon::answerUnserved(const RequestBufferPtr& request) noexcept {
  try {
    // Links of the active handler type get no 501.
    if (!request || !request->connection_ ||
        request->connection_->handlerType() == WexNetIO::kHandlerTypeActive)
      return;
    // The handler may have failed before acceptRequest stored anything. Only what is missing is
    // filled in, so a request or link the handler had already set is kept.
    if (!request_buffer_) request_buffer_ = request;
    if (!response_buffer_->connection_) response_buffer_->connection_ = request->connection_;
    sendErrorReply(501);
  } catch (...) {
  }
}

// Tells the requester that its forwarded request got no answer in time, with 929 as the only
// parameter. The reply is built in this handler's own buffer; the waiting response supplies just
// the link and, when no original request is kept, the command.
void EdgeRequestTimeOutHandle::HandleMessage(const EdgeRequestPtr& request) {
  if (!request || !request->response_) return;
  // A part of a request sent to several peers: the others may still answer.
  if (request->answerOnce_ && !request->answerOnce_->lastFailed()) return;
  // The answer is to the request that waits, whose command may differ from
  // the frame forwarded for it (605 waits on 257).
  setCommand(request->request_ ? request->request_->command_ : request->response_->command_);
  addParam("929");
  setErrorFlag(1);
  setSequence(request->sequence_);
  response_buffer_->connection_ = request->response_->connection_;
  if (response_buffer_->connection_)
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

// Judges the peer's answer to sendEdgeLogin. True is returned only once the link has been accepted
// and added as a verified one; each other path returns false and leaves that step undone.
bool EdgeConnectHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return false;
  const TcpConnectionPtr& link = request->connection_;
  if (!link) return false;
  if (!WexNetIO::edgeLoginAccepted(*request)) {
    // The last parameter is logged because the error replies append their code at the end.
    utils_->writeLog(WexUtils::ERROR, "EdgeConnectHandle: edge login refused on link %1%: %2%",
                     link->id(), request->params_.empty() ? std::string() : request->params_.back());
    return false;
  }
  if (!netio_->AddVerifiedEdgeConnection(link)) return false;
  utils_->writeLog(WexUtils::INFO, "EdgeConnectHandle: link %1% verified", link->id());
  return true;
}

// The accepting side of the login: checks the peer's claim, records name and type on the
// connection, registers the session and answers with name, type and link id. Fewer than four
// parameters give 220, a failed check gives 912, and in both cases the connection stays unmarked.
bool EdgeLoginHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return false;
  const TcpConnectionPtr& connection = request->connection_;
  if (!connection) return false;
  if (request->params_.size() < 4) {
    sendErrorReply(220);
    return false;
  }
  const std::string& name = request->params_[0];
  const std::string type = peerType(request->params_[1]);
  const std::string& linkId = request->params_[2];
  // A connection that carries a client's login is never a server's link.
  if (name.empty() || type.empty() || !connection->userID().empty() ||
      !verifyEdgeLoginDigest(name, linkId, request->params_[3])) {
    utils_->writeLog(WexUtils::WARN, "EdgeLoginHandle: edge login of %1% (type %2%) from %3% refused",
                     name, type, connection->ip());
    sendErrorReply(912);
    return false;
  }
  // The connection gets its properties and its verified mark before it is registered, so code that
  // finds it through the session manager sees a link that is already complete.
  connection->setConnectionProps("", type, kEdgePeerConnectionType, name);
  connection->setEdgeLoginVerified(true);
  firstLiveLink_ = SessionMgr::instance().AddSession(type, name, connection);
  utils_->writeLog(WexUtils::INFO, "EdgeLoginHandle: %1% (type %2%) logged in its link %3%", name,
                   type, linkId);
  setCommand(kEdgeLoginCommand);
  addParam(name);
  addParam(type);
  addParam(linkId);
  setErrorFlag(0);
  setSequence(request->sequence_);
  // Runs after the three fixed parameters and before the send, so whatever a derived class adds
  // comes behind them and the positions of the first three do not move.
  addToAnswer(name, type);
  connection->sendBundleMessage(response_buffer_);
  return true;
}

void EdgeLoginHandle::addToAnswer(const std::string&, const std::string&) {}

std::string EdgeLoginHandle::peerType(const std::string& given) const { return given; }

// Brings the type to one spelling, so that "04" and "4" register as the same type.
std::string DecimalTypeEdgeLoginHandler::peerType(const std::string& given) const {
  // Not a number reads as 0, an empty type stays empty (and is refused).
  return given.empty() ? given : std::to_string(ParseLeadingInt32(given));
}

// Seven parameters are required although only the first two are echoed; six or fewer are refused
// with 220.
void LoginHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  if (request->params_.size() < 7) {
    sendErrorReply(220);
    return;
  }
  setCommand(request->command_);
  setSequence(request->sequence_);
  setErrorFlag(0);
  addParam(request->params_[0]);
  addParam(request->params_[1]);
  sendResponse();
}

void HACCheckClientLiveHandler::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  setCommand(request->command_);
  setSequence(request->sequence_);
  setErrorFlag(0);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setPropertyInt("_platform_", static_cast<int32_t>(getPropertyInt("_platform_")));
  sendResponse();
}

// The handler lives only for this call. The message outlasts it because the link is given the
// shared response buffer.
void edgeConnectCallback(const TcpConnectionPtr& link, const std::string&) {
  EdgeActiveConnectHandle handle;
  handle.sendEdgeLogin(link);
}

void edgeHeartbeatCallback(const TcpConnectionPtr& link, const std::string&) {
  EdgeActiveCCLHandle handle;
  handle.sendKeepAlive(link);
}

void edgeRequestTimeOutCallback(const EdgeRequestPtr& request) {
  EdgeRequestTimeOutHandle handle;
  handle.HandleMessage(request);
}

// Raises a positive setting to at least one link per I/O service and caps it at 100: with 8
// services, 2 becomes 8, 20 stays 20 and 150 becomes 100. Zero and negative values are returned
// first, since a negative one would turn into a huge number in the unsigned comparison.
int32_t linksPerPeer(int32_t configured) {
  if (configured <= 0) return configured;
  const std::size_t services = WexUtils::IOManager::instance().ioServiceCount();
  return static_cast<int32_t>(std::min<std::size_t>(std::max<std::size_t>(configured, services), 100));
}

void sendConfigStartupRequests() {
  EdgeActiveGetSysConfigHandle sysConfig;
  sysConfig.sendGetSysConfig();
  EdgeActiveGetServerConfigHandle serverConfig;
  serverConfig.sendGetServerConfig();
}

// These must pass the gate unverified: command 16 is the login that sets the mark, and a heartbeat
// may arrive before that login is done.
bool servedBeforeEdgeLogin(uint16_t command) {
  return command == kEdgeLoginCommand || command == kClientLoginCommand ||
         command == kKeepAliveCommand;
}

namespace {

// Answers what the gate refuses, in the resetting form every handler of
// accepted connections uses.
class EdgeLoginGate : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  // Sets the request and link directly instead of through acceptRequest, which would send a 220 of
  // its own for a request in the error state. The request must not be null.
  void refuse(const RequestBufferPtr& request, int code = 302) {
    request_buffer_ = request;
    response_buffer_->connection_ = request->connection_;
    sendResettingErrorReply(code);
  }
};

}  // namespace

// Wraps a handler so that the login is tested on each request, not once per link. A null request
// is passed through, so the wrapped handler has to cope with it. The wrapper owns its copies of
// the handler and the command set.
WexNetIO::RequestHandler behindEdgeLogin(WexNetIO::RequestHandler handler,
                                         std::set<uint16_t> alsoBeforeLogin) {
  return [handler = std::move(handler), also = std::move(alsoBeforeLogin)](
             const RequestBufferPtr& request) {
    if (request && !edgeLoginPasses(*request, also)) {
      EdgeLoginGate().refuse(request);
      return;
    }
    handler(request);
  };
}

// Returns 0 to let the request pass, 302 when the link has no verified login, and 912 when it has
// one of a type not in the set. The login comes first, as the session type means nothing before
// it.
int peerTypeRefusal(const WexNetIO::RequestBuffer& request,
                    const std::set<std::string>& allowedTypes) {
  const TcpConnectionPtr& connection = request.connection_;
  if (!connection || !connection->edgeLoginVerified()) return 302;
  return allowedTypes.count(connection->sessionType()) != 0 ? 0 : 912;
}

// Stricter than behindEdgeLogin: no command is exempt, so even a heartbeat is refused on an
// unverified link, and a null request is dropped without reaching the handler.
WexNetIO::RequestHandler behindPeerOfType(WexNetIO::RequestHandler handler,
                                          std::set<std::string> allowedTypes) {
  return [handler = std::move(handler), allowed = std::move(allowedTypes)](
             const RequestBufferPtr& request) {
    if (!request) return;
    const int refusal = peerTypeRefusal(*request, allowed);
    if (refusal != 0) {
      EdgeLoginGate().refuse(request, refusal);
      return;
    }
    handler(request);
  };
}

uint32_t nextSequence() {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  // The wrap is applied on reading. After 1000000000 is handed out the counter holds 1000000001,
  // so the next call returns 0 and leaves 1.
  const int32_t r = g_sequence > kSequenceWrap ? 0 : g_sequence;
  g_sequence = r + 1;
  return static_cast<uint32_t>(r);
}

void setNextSequenceForTest(int32_t value) {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  g_sequence = value;
}

// Signing and checking both use this server's EdgeKey, so a peer configured with a different key
// fails the check in EdgeLoginHandle.
std::string edgeLoginDigest(const std::string& serverName, const std::string& linkId) {
  return WexNetIO::edgeLoginDigest(ServerConfig::instance().EdgeKey, serverName, linkId);
}

bool verifyEdgeLoginDigest(const std::string& serverName, const std::string& linkId,
                           const std::string& digest) {
  return WexNetIO::verifyEdgeLoginDigest(ServerConfig::instance().EdgeKey, serverName, linkId,
                                         digest);
}

// "_ssid_" is internal, "_ssid" is not. A lone "_" counts as internal, being both first and last
// character.
bool isInternalProperty(const std::string& name) {
  return !name.empty() && name.front() == '_' && name.back() == '_';
}

bool isRelayedReply(uint16_t command) { return command != 604; }

// Reads text such as "a=1;b=2" with the separators ";" and "=". One entry that does not split into
// exactly two parts spoils the whole list: "a=1;b" returns false and empties the map, including
// anything the caller had in it. Empty text returns false too but leaves the map alone.
bool parsePairList(const std::pair<std::string, std::string>& separators,
                   const std::string& text, std::map<std::string, std::string>& out) {
  if (text.empty()) return false;
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  for (const auto& entry : utils.splitString(text, separators.first)) {
    if (entry.empty()) continue;
    const auto pair = utils.splitString(entry, separators.second);
    if (pair.size() != 2) {
      out.clear();
      return false;
    }
    // emplace does not overwrite, so the first of two equal keys wins, and a key already in the
    // caller's map keeps its value.
    out.emplace(pair[0], pair[1]);
  }
  return true;
}

// Splits at the first '@': "u1@t1" gives "u1" and "t1", and "u@a@b" gives "u" and "a@b". Without
// an '@' the tenant is left as the caller had it, so set a default before the call. The result is
// true in both cases.
bool splitUserKey(const std::string& key, std::string& userId, std::string& tenantId) {
  const std::size_t at = key.find('@');
  if (at == std::string::npos) {
    userId = key;
    return true;
  }
  userId = key.substr(0, at);
  tenantId = key.substr(at + 1);
  return true;
}

std::string userIdOfKey(const std::string& userKey) {
  std::string userId, tenantId;
  splitUserKey(userKey, userId, tenantId);
  return userId;
}

// Any other value, the empty string included, counts as "pc".
std::string platformOfDeviceType(const std::string& deviceType) {
  if (deviceType == "6") return "web";
  if (deviceType == "4" || deviceType == "5") return "mob";
  return "pc";
}

// A platform that is neither "pc" nor "mob", such as "web", selects both bits.
int32_t platformMask(const std::string& platform) {
  if (platform == "pc") return kPcBit;
  if (platform == "mob") return kMobBit;
  return kPcBit | kMobBit;
}

// The platforms besides the given one: "pc" gives kMobBit. "web" has no bit of its own, so both
// others remain.
int32_t otherPlatformsMask(const std::string& platform) {
  if (platform == "pc") return kMobBit;
  if (platform == "mob") return kPcBit;
  return kPcBit | kMobBit;
}

// Works byte by byte and escapes each input byte once, so text that is already escaped gets its
// ampersands escaped again. Pass raw text only.
std::string xmlAttributeEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Needed for the comparison with 0x20 below: where char is signed, the bytes of UTF-8 letters
    // would be negative and be dropped as control characters.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      // Attribute-value normalisation would turn these into blanks.
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Other control characters cannot appear in an XML document at all.
        if (c >= 0x20) out += ch;
        break;
    }
  }
  return out;
}

}  // namespace WexCommon
}  // namespace TorvikServer
