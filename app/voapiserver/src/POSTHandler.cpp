/*
 * Takes one gateway call from its XML body to an answer or to a backend. handleMessage drops calls
 * without a connection, HandlePOST parses the body, checks the administrator and picks a branch by
 * method number, and the Forward methods build a binary frame that sendFrame sends. Before
 * sending, the HTTP connection is registered under the frame's sequence, where the reply or
 * timeout handler later finds it. Refusals and the two cipher methods are answered directly on the
 * connection. One object serves one request, so request_, post_ and method_ are plain members.
 */
#include "POSTHandler.h"

#include <limits>

#include "AdminAuth.h"
#include "ApiSettings.h"
#include "EdgeLinks.h"
#include "GatewayAnswers.h"
#include "OnceAMinute.h"
#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "wexnetio4/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

using Headers = std::map<std::string, std::string>;

namespace {

constexpr const char* kStatusServer = "3";
constexpr const char* kOrgServer = "4";
constexpr const char* kMessageServer = "5";
constexpr const char* kGroupServer = "6";
constexpr const char* kPushServer = "7";
constexpr const char* kFileServer = "8";
constexpr const char* kWatchdog = "9";

// One gate for the whole process, not one per handler, so the limit of a line a minute holds
// across all requests.
OnceAMinute& udpCallsLog() {
  static OnceAMinute gate;
  return gate;
}

// A name as a log line may show it: control bytes become "?".
std::string printable(const std::string& text) {
  // Cut to 64 bytes first, so a long name cannot fill the log. Bytes from 0x80 up pass unchanged;
  // the unsigned cast keeps them from counting as negative and so as control bytes.
  std::string out = text.substr(0, 64);
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return out;
}

bool inRange(uint16_t m, uint16_t from, uint16_t to) { return m >= from && m <= to; }

}  // namespace

// The base constructor has already set utils_ by the time post_ is built from it.
POSTHandler::POSTHandler() : post_(*utils_) {}

void POSTHandler::handleMessage(const WexNetIO4::RequestBufferPtr& request) {
  if (!request) return;
  request_ = request;
  // Set before the first possible refusal, because sendResponse sends nothing when the reply has
  // no connection.
  response_->connection_ = request->connection_;
  if (!request->connection_) {
    // A datagram's sender cannot be told from a forged one, nor throttled
    // by address, and gets no answer: calls come over TCP only.
    uint64_t suppressed = 0;
    if (udpCallsLog().open(suppressed))
      utils_->writeLog(WexUtils::WARN,
                       "POSTHandler::handleMessage: a gateway call by UDP from %1% dropped (%2% "
                       "more dropped since the last line)",
                       request->endpoint_.address().to_string(), suppressed);
    return;
  }
  utils_->writeLog(WexUtils::INFO, "%1%", PostRequest::maskedForLog(request->content_));
  if (request->state_ == WexNetIO4::kXdtpStateError) {
    refuse(220);
    return;
  }
  HandlePOST();
}

void POSTHandler::sendResponse() {
  if (response_->connection_) response_->connection_->sendBundleMessage(response_);
}

void POSTHandler::sendErrorReply() {
  fillRefusal(*response_, errorCode_);
  sendResponse();
}

// Sends the refusal but does not end the call; the caller has to return by itself.
void POSTHandler::refuse(int code) {
  setErrorCode(code);
  sendErrorReply();
}

void POSTHandler::answerDocument(const std::string& document) {
  fillSuccess(*response_, document, HeaderNames::kLowerCase);
  sendResponse();
}

void POSTHandler::HandlePOST() {
  const std::string& body = request_->content_;
  utils_->writeLog(WexUtils::INFO, "POSTHandler::HandlePOST body=%1%", PostRequest::maskedForLog(body));
  post_.setAuthenWindow(ApiSettings::instance().AuthenWindowSeconds);
  if (!post_.Parse(body)) {
    refuse(220);
    utils_->writeLog(WexUtils::ERROR, "POSTHandler::HandlePOST exception_code_=%1%", 220);
    return;
  }
  // Checked before the method is looked at, so a caller that fails gets 912 whatever method it
  // names.
  if (!CheckAdmin()) {
    refuse(912);
    utils_->writeLog(WexUtils::ERROR, "POSTHandler::HandlePOST exception_code_=%1%", 912);
    return;
  }
  method_ = methodNumber(post_.method_);
  const uint16_t m = method_;
  if (m == 121 || m == 122 || m == 772) {
    ForwardRequest(kStatusServer);
  } else if (m == 209) {
    ForwardChangePwd();
  } else if (m == 419) {
    ForwardRequest(kGroupServer);
  } else if (m == 507) {
    ForwardRequest(kOrgServer);
  } else if (m == 601 || m == 605) {
    ForwardRequest(kMessageServer);
  } else if (m == 774 || m == 776) {
    ForwardStatusNotice();
  } else if (m == 944 || m == 945) {
    ForwardWatchDog();
  } else if (m == 1004 || m == 1005) {
    // Every server that keeps the tenant's data hears of it.
    ForwardOrgCache();
    // These three go through ForwardRequest and carry the session headers, while the organisation
    // server's frame carries the login fields. Each of the four frames takes its own sequence and
    // registers the connection under it.
    ForwardRequest(kGroupServer);
    ForwardRequest(kMessageServer);
    ForwardRequest(kFileServer);
  } else if (inRange(m, 1000, 1003) || inRange(m, 1024, 1037) || inRange(m, 1058, 1070)) {
    ForwardOrgCache();
  } else if (m == 1040) {
    ForwardGroupCache();
  } else if (m == 1056 || m == 1057) {
    ForwardAddinCache();
  } else if (m == 1216) {
    DecryptData();
  } else if (m == 1217) {
    EncryptData();
  } else if (m == 1222) {
    ForwardPushCert();
  } else {
    // Also reached by a method text without a leading number, provided it parses as 0.
    refuse(407);
  }
}

bool POSTHandler::CheckAdmin() {
  const SysAdminItemPtr admin = WexCommon::SysDataMgr::instance().GetSysAdminItem(post_.userLogin_);
  const std::string address = request_->connection_ ? request_->connection_->ip()
                                                    : request_->endpoint_.address().to_string();
  return AdminAuth::instance().check(admin, post_.password_, address);
}

// Clamps the number to 32 bits and keeps the low 16 of them: "121" gives 121, "65657" (65536 +
// 121) gives 121 as well, and "-1" gives 65535.
uint16_t POSTHandler::methodNumber(const std::string& text) {
  int64_t value = WexCommon::ParseLeadingInt(text);
  if (value > std::numeric_limits<int32_t>::max()) value = std::numeric_limits<int32_t>::max();
  if (value < std::numeric_limits<int32_t>::min()) value = std::numeric_limits<int32_t>::min();
  return static_cast<uint16_t>(static_cast<uint32_t>(static_cast<int32_t>(value)));
}

std::vector<std::string> POSTHandler::splitParam(const std::string& text) {
  return WexUtils::Utils::instance().splitString(text, "|");
}

std::string POSTHandler::normaliseContent(const std::string& text) {
  // The marker is matched without its angle brackets: "![CDATA[abc]]" gives "abc". It has 8
  // characters, so the test for at least 10 keeps opening and closing from overlapping and the
  // substr length from going below zero; exactly 10 gives an empty text.
  static const std::string open = "![CDATA[";
  if (text.size() >= open.size() + 2 && text.compare(0, open.size(), open) == 0 &&
      text.compare(text.size() - 2, 2, "]]") == 0)
    return text.substr(open.size(), text.size() - open.size() - 2);
  return text;
}

// Decides which names from prop may become frame headers. The letters, digits and three signs
// allowed leave out spaces, colons and line breaks, and the names compared at the end are the ones
// this class sets itself, refused in any case.
bool POSTHandler::propNameAllowed(const std::string& name) {
  if (name.empty() || WexCommon::isInternalProperty(name)) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  std::string lower = name;
  WexCommon::ToLowerInPlace(lower);
  return lower != "content-length" && lower != "user-login" && lower != "password" &&
         lower != "pwdtype";
}

void POSTHandler::addProp(Headers& headers) const {
  const std::string prop = post_.GetParam("prop");
  if (prop.empty()) return;
  Headers items;
  if (!splitPairs({"|", "="}, prop, items)) {
    // A prop that does not split empties the whole map, not just its own part. In
    // forwardSpecialised the login fields go with it; ForwardRequest adds its session headers
    // afterwards, so those remain.
    headers.clear();
    return;
  }
  for (const auto& item : items) {
    if (!propNameAllowed(item.first)) {
      utils_->writeLog(WexUtils::WARN, "POSTHandler: prop item %1% may not be a header; dropped",
                       printable(item.first));
      continue;
    }
    // emplace leaves an existing entry alone, so a field the caller put in before wins over a prop
    // item of the same name.
    headers.emplace(item.first, item.second);
  }
}

Headers POSTHandler::loginFields() const {
  Headers headers;
  for (const char* name : {"user-login", "password", "pwdtype"}) headers[name] = post_.GetParam(name);
  return headers;
}

// Sends the frame and remembers who waits for its reply; with peerId the frame goes to that one
// peer, without it to a server of the type. False means nothing was sent and the wait was
// withdrawn, so the caller still has to answer.
bool POSTHandler::sendFrame(const std::string& serverType, const WexNetIO::ResponseBufferPtr& frame,
                            const std::string* peerId) {
  auto edge = std::make_shared<WexNetIO::EdgeRequest>();
  edge->response_ = frame;
  edge->sequence_ = frame->sequence_;
  edge->time_ = WexNetIO::edgeNowMs() / 1000;
  const WexNetIO4::TcpConnectionPtr& waiting = request_->connection_;
  // Registered before the send, since the reply may come in on another thread before
  // SendEdgeRequest returns and would then find nobody waiting.
  if (waiting) PendingReplies::add(frame->sequence_, waiting);
  // The link on the caller's own I/O service, when there is one: the frame
  // then leaves from this thread, and the reply comes back to it, with no
  // thread of another service to wake on either way.
  const boost::asio::io_context* near = waiting ? &waiting->link().ioService() : nullptr;
  const bool sent = peerId ? netio_->SendEdgeRequest(serverType, *peerId, edge, false)
                           : netio_->SendEdgeRequest(serverType, edge, false, near);
  // Only the removal matters here; the request still holds the connection, and the caller refuses
  // on it directly.
  if (!sent && waiting) PendingReplies::take(frame->sequence_);
  return sent;
}

void POSTHandler::ForwardRequest(const std::string& serverType) {
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>();
  frame->command_ = method_;
  frame->params_ = splitParam(post_.GetParam("param"));
  // The prop items go in first, so the headers assigned below replace any of the same name.
  addProp(frame->headers_);
  frame->headers_["_ssid_"] = post_.GetParam("ssid");
  frame->headers_["_userid_"] = post_.GetParam("senderid");
  frame->headers_["_username_"] = post_.GetParam("sendername");
  frame->headers_["_platform_"] = post_.GetParam("senderplatform");
  frame->content_ = normaliseContent(post_.GetParam("content"));
  // Taken after normaliseContent, as the stripped CDATA marker must not count: "![CDATA[abc]]" is
  // sent with length 3.
  frame->headers_["Content-Length"] = std::to_string(frame->content_.size());
  frame->flag_ = 0;
  // Must be set before sendFrame, which uses it both for the edge request and as the key of the
  // waiting connection.
  frame->sequence_ = nextSequence();
  if (serverType == kStatusServer && method_ == 772) frame->headers_["wex_server_type"] = "3";
  // Nobody of that type to ask: the caller hears so at once rather than
  // waiting for a reply that cannot come.
  if (!sendFrame(serverType, frame, nullptr)) refuse(929);
}

void POSTHandler::SendEdgeCommand(const std::string& serverType, uint16_t command,
                                  const std::vector<std::string>& params, const Headers& headers,
                                  const std::string& content) {
  auto frame = std::make_shared<WexNetIO::ResponseBuffer>();
  frame->command_ = command;
  frame->params_ = params;
  // Names that differ only in case become one here. The map visits capitals first, so of "Foo" and
  // "foo" the value of "foo" stays.
  for (const auto& h : headers) frame->headers_[utils_->toLower(h.first)] = h.second;
  frame->content_ = content;
  frame->headers_["Content-Length"] = std::to_string(content.size());
  frame->flag_ = 0;
  frame->sequence_ = nextSequence();
  if (serverType != kWatchdog) {
    if (!sendFrame(serverType, frame, nullptr)) refuse(929);
    return;
  }
  // A watchdog call goes to the one watchdog of the machine it names.
  const auto ip = frame->headers_.find("serverip");
  if (ip == frame->headers_.end() || ip->second.empty()) {
    refuse(220);
    return;
  }
  const bool local = isLocalAddress(ip->second);
  for (const auto& entry : config_->edgeConnections) {
    if (entry.type != kWatchdog) continue;
    const bool named = WexCommon::CompareNoCase(entry.ip, ip->second) == 0 ||
                       (local && WexCommon::CompareNoCase(entry.ip, "127.0.0.1") == 0);
    if (!named) continue;
    // The first matching entry decides. If its link cannot take the frame, the call is refused
    // with 220 and no later entry is tried.
    if (!sendFrame(kWatchdog, frame, &entry.id)) refuse(220);
    return;
  }
  refuse(220);
}

// Builds the frame's parts from the call for the methods below; the flags say which of prop, param
// and content go along. The headers come by value, so addProp changes a copy.
void POSTHandler::forwardSpecialised(const std::string& serverType, Headers headers, bool withProp,
                                     bool withParams, bool withContent) {
  if (withProp) addProp(headers);
  SendEdgeCommand(serverType, method_,
                  withParams ? splitParam(post_.GetParam("param")) : std::vector<std::string>(),
                  headers, withContent ? normaliseContent(post_.GetParam("content")) : std::string());
}

void POSTHandler::ForwardOrgCache() {
  forwardSpecialised(kOrgServer, loginFields(), true, true, true);
}

void POSTHandler::ForwardPushCert() {
  forwardSpecialised(kPushServer, loginFields(), true, true, true);
}

// The add-in change travels with the login fields and parameters alone; prop and content of the
// call are not passed on.
void POSTHandler::ForwardAddinCache() {
  forwardSpecialised(kOrgServer, loginFields(), false, true, false);
}

// Passes prop but neither parameters nor content. Without a serverip item in prop, SendEdgeCommand
// refuses the call with 220.
void POSTHandler::ForwardWatchDog() {
  forwardSpecialised(kWatchdog, loginFields(), true, false, false);
}

// Adds session headers to the login fields. Unlike ForwardRequest it takes the user from "userid",
// not "senderid", and sends a fixed platform instead of the caller's. They are in the map before
// addProp runs, so prop cannot replace them under the same name.
void POSTHandler::ForwardChangePwd() {
  Headers h = loginFields();
  h["_ssid_"] = post_.GetParam("ssid");
  h["_platform_"] = "6";
  h["_userid_"] = post_.GetParam("userid");
  forwardSpecialised(kOrgServer, h, true, true, true);
}

// Starts from an empty header map, so the status server gets no login fields.
void POSTHandler::ForwardStatusNotice() {
  forwardSpecialised(kStatusServer, Headers(), true, true, true);
}

void POSTHandler::ForwardGroupCache() { ForwardRequest(kGroupServer); }

// Fetches the text and the key for both cipher methods. If either is empty it has already answered
// 220, so on false the caller must return without a second answer.
bool POSTHandler::cipherCall(std::string& text, std::string& key) {
  text = post_.GetParam("endata");
  key = post_.GetParam("key");
  if (!text.empty() && !key.empty()) return true;
  refuse(220);
  return false;
}

void POSTHandler::DecryptData() {
  std::string text, key;
  if (!cipherCall(text, key)) return;
  // A text that does not decipher is a failed call, not its own answer.
  const bool ok = utils_->decrypt(text, key.c_str());
  if (!ok) text.clear();
  // A failure here still goes out as HTTP 200, with 220 in the document's result and an empty
  // decdata element, while a missing key or text is refused with 220 in the status place.
  answerDocument(replyDocument(ok ? 0 : 220, "", "<decdata>" + WexCommon::EscapeXml(text) + "</decdata>"));
}

void POSTHandler::EncryptData() {
  std::string text, key;
  if (!cipherCall(text, key)) return;
  utils_->encrypt(text, key.c_str());
  // The encrypted text is returned in the same decdata element that DecryptData uses, so callers
  // read both answers alike.
  answerDocument(replyDocument(0, "", "<decdata>" + WexCommon::EscapeXml(text) + "</decdata>"));
}

}  // namespace VoApiServer
}  // namespace TorvikServer
