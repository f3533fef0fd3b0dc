/*
 * Moves a frame from the connection it came on to the one that needs it next, by filling
 * response_buffer_ from request_buffer_ and handing it over. On the way out a client's frame is
 * filtered, given a new sequence and tracked as an edge request that holds the client's own
 * sequence. On the way back relayReply finds that request by the reply's sequence, and buildRelay
 * restores the client's connection and sequence. The copy steps overwrite or reset the reply, so
 * headers, cipher and connection meant to differ are set after them. The free functions at the end
 * build user keys and end client sessions.
 */
#include "LoginHandlerBase.h"

#include <iconv.h>

#include <cerrno>
#include <cstdlib>

#include "PagedFetch.h"
#include "common/PagedAnswer.h"
#include "common/ServerConfig.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::EdgeRequestPtr;
using WexNetIO::RequestBuffer;
using WexNetIO::ResponseBuffer;
using WexNetIO::TcpConnectionPtr;

namespace {

const std::string kContentLength = "content-length";

bool isLoginServersMarker(const std::string& name) { return name == kConnectionTypeHeader; }

bool anyHeader(const std::string&) { return true; }

bool externalHeader(const std::string& name) { return !WexCommon::isInternalProperty(name); }

// Internal headers are this server's to set, and the marker is how one login
// server vouches for a frame to another: a client gives neither.
bool clientHeader(const std::string& name) {
  return externalHeader(name) && !isLoginServersMarker(name);
}

}  // namespace

TcpConnectionPtr LoginHandlerBase::requestConnection() const {
  return request_buffer_ ? request_buffer_->connection_ : nullptr;
}

std::string LoginHandlerBase::connectionUserKey() const {
  const TcpConnectionPtr c = requestConnection();
  return c ? c->userID() : std::string();
}

bool LoginHandlerBase::loggedIn() const { return !connectionUserKey().empty(); }

// A client could write the marker header into its own frame, so the header alone decides nothing:
// the connection's verified edge login, connection type and session type must agree with it. A
// connection with a user id is refused before the header is even read.
bool LoginHandlerBase::fromAreaLoginServer() const {
  const TcpConnectionPtr c = requestConnection();
  if (!c || !c->userID().empty()) return false;
  if (getProperty(kConnectionTypeHeader) != kLoginServerMarker) return false;
  return c->edgeLoginVerified() && c->connectionType() == WexCommon::kEdgePeerConnectionType &&
         c->sessionType() == "2";
}

void LoginHandlerBase::addFrameParts(const RequestBuffer& frame,
                                     bool (*keep)(const std::string& name), bool withBody) {
  setCommand(frame.command_);
  for (const auto& p : frame.params_) addParam(p);
  // A received frame's header names are lower-case already; taken in map
  // order, each goes in at the end.
  auto& headers = response_buffer_->headers_;
  // The end position is only a hint for speed. If the reply already holds a later name, the header
  // still lands in its sorted place, and a header of the same name is overwritten.
  for (const auto& h : frame.headers_) {
    if (h.first == kContentLength || !keep(h.first)) continue;
    headers.insert_or_assign(headers.end(), h.first, h.second);
  }
  // With a const string on both sides the conditional below yields a reference. An empty literal
  // in its place would make a temporary and copy the whole body of a large frame first.
  static const std::string kNoBody;
  setBody(withBody ? frame.content_ : kNoBody);
}

// Unlike copyWhole, this does not reset the reply first, so what the caller put there earlier is
// still in it.
void LoginHandlerBase::fillForward(bool withBody) {
  addFrameParts(*request_buffer_, clientHeader, withBody);
  setErrorFlag(0);
  setCipher(0);
  setSequence(WexCommon::nextSequence());
}

void LoginHandlerBase::addIdentityHeaders(const std::string& key, bool withUserName) {
  std::string userId, tenantId;
  WexCommon::splitUserKey(key, userId, tenantId);
  setProperty("_ssid_", tenantId);
  setProperty("_userid_", userId);
  const TcpConnectionPtr c = requestConnection();
  // This header carries the session type, the value under which namedSession later looks the
  // session up. Change one and the other must follow.
  setProperty("_platform_", c ? c->sessionType() : std::string());
  if (withUserName) {
    setProperty("_username_", UserDataCacheMgr::instance().GetUserName(key));
  }
}

// The reset clears what the reply held, so a caller wanting another cipher or extra headers sets
// them after this call, as copyForNamedSession does.
void LoginHandlerBase::copyWhole(const RequestBuffer& frame) {
  resetResponse();
  addFrameParts(frame, anyHeader, true);
  setErrorFlag(0);
  setSequence(WexCommon::nextSequence());
}

void LoginHandlerBase::copyExternal(const RequestBuffer& frame, bool withBody) {
  resetResponse();
  addFrameParts(frame, externalHeader, withBody);
}

void LoginHandlerBase::takeExternal(RequestBuffer& frame) {
  copyExternal(frame, false);
  // The size is read before the move, since a moved-from string has no dependable size. The
  // content-length is set last because copyExternal, called without the body, has just erased it.
  const std::size_t size = frame.content_.size();
  response_buffer_->content_ = std::move(frame.content_);
  if (size > 0) setContentLength(static_cast<int64_t>(size));
}

void LoginHandlerBase::setBody(const std::string& body) {
  setContent(body);
  if (body.empty())
    response_buffer_->headers_.erase(kContentLength);
  else
    setContentLength(static_cast<int64_t>(body.size()));
}

EdgeRequestPtr LoginHandlerBase::makeEdgeRequestCopy(uint32_t sequence) const {
  auto r = makeEdgeRequest(sequence);
  r->response_ = std::make_shared<ResponseBuffer>(*response_buffer_);
  return r;
}

void LoginHandlerBase::dropInternalHeaders() {
  auto& headers = response_buffer_->headers_;
  for (auto it = headers.begin(); it != headers.end();) {
    if (externalHeader(it->first))
      ++it;
    else
      it = headers.erase(it);
  }
}

// False does not leave a tracked request open for the caller to answer: its time-out callback has
// already run here. With noTrack set, the return value is the only sign of failure.
bool LoginHandlerBase::sendEdge(const std::string& type, const EdgeRequestPtr& request,
                                bool noTrack) {
  if (netio_->SendEdgeRequest(type, request, noTrack)) return true;
  // No server of the type is linked: the client hears it at once, as it
  // would at the time-out, and decides itself whether to try again.
  if (!noTrack) WexCommon::edgeRequestTimeOutCallback(request);
  return false;
}

// The edge request keeps the client's sequence while the forwarded frame carries a new one. If
// client frame 7 goes out as 5001, the answer comes in as 5001 and buildRelay sends it on as 7.
bool LoginHandlerBase::forwardTracked(const std::string& type, bool keepFrames) {
  return sendEdge(type, makeClientRequest(request_buffer_->sequence_, keepFrames), false);
}

EdgeRequestPtr LoginHandlerBase::makeClientRequest(uint32_t sequence, bool keepFrames) const {
  EdgeRequestPtr r = makeEdgeRequest(sequence);
  r->fromClient_ = true;
  r->keepFrames_ = keepFrames;
  return r;
}

// fillForward has dropped any marker the client sent, so the one set here is this server's own;
// the receiving login server tests it in fromAreaLoginServer.
bool LoginHandlerBase::forwardToArea(const std::string& area) {
  setProperty(kConnectionTypeHeader, kLoginServerMarker);
  return forwardTracked(area);
}

// Internal headers pass through here, unlike in fillForward, so this belongs behind a
// fromAreaLoginServer check. The request is made without fromClient_, as the asker is a server.
bool LoginHandlerBase::relayFromArea(const std::string& type) {
  copyWhole(*request_buffer_);
  return sendEdge(type, makeEdgeRequest(request_buffer_->sequence_), false);
}

bool LoginHandlerBase::buildRelay(const EdgeRequestPtr& pending) {
  const TcpConnectionPtr client = pending->response_ ? pending->response_->connection_ : nullptr;
  if (!client) return false;
  const RequestBuffer& reply = *request_buffer_;
  copyExternal(reply, true);
  // The pending request's cipher is the fallback and the tenant's setting, when known, replaces
  // it, so the order matters. For the key "U1@T9" the '@' is at 2 and the tenant looked up is
  // "T9".
  setCipher(pending->response_->cipher_);
  const std::string key = client->userID();
  const std::size_t at = key.find('@');
  if (at != std::string::npos) applyTenantCipher(key.substr(at + 1));
  setErrorFlag(reply.flag_);
  setSequence(pending->sequence_);
  // Set after copyExternal, which starts the reply afresh; relayReply reads the target from here.
  response_buffer_->connection_ = client;
  return true;
}

bool LoginHandlerBase::relayReply(const RelayStep& beforeSend) {
  const uint32_t seq = request_buffer_->sequence_;
  const EdgeRequestPtr pending = netio_->GetEdgeRequest(seq);
  // The one place that gives false. True means a pending request was found, even if nothing was
  // sent to the client.
  if (!pending) return false;
  bool more = false;
  if (!pending->pageType_.empty()) {
    // An answer in pages: a page's end, which the client never sees, asks
    // for the next; a first frame that more of the answer follow leaves
    // the request open for them.
    const std::string next = getProperty(WexCommon::kPageNext);
    // The request is only looked up above, not removed, because a paged answer may need it again.
    // Here removal decides the winner: the thread that takes it out asks for the next page, and an
    // end without a next page just closes the request.
    if (!next.empty() || getProperty(WexCommon::kPageEnd) == "1") {
      if (netio_->RemoveEdgeRequest(seq) && !next.empty()) PagedFetch::nextPage(pending, next);
      return true;
    }
    more = getProperty(WexCommon::kPageMore) == "1";
    // Any other answer after the count is a page's failure (the backend's
    // refusal): the client had its one answer, the count, already.
    if (!more && PagedFetch::answered(*pending)) {
      if (netio_->RemoveEdgeRequest(seq)) PagedFetch::endFailedPage(*pending, "failed at the backend");
      return true;
    }
  }
  // A reply and the failure of its link may meet on two threads: only the
  // one that takes the request out of the table goes on; and of a request
  // asked of two peers (a group list of two areas) only the first answer.
  if (!more && !netio_->RemoveEdgeRequest(seq)) return true;
  if (pending->answerOnce_ && !pending->answerOnce_->claim()) return true;
  if (!WexCommon::isRelayedReply(request_buffer_->command_) || !buildRelay(pending)) return true;
  // Runs on the filled and addressed reply, so the step can still change what the client gets.
  if (beforeSend) beforeSend(pending);
  if (more) PagedFetch::counted(*pending);
  sendOn(response_buffer_->connection_);
  return true;
}

TcpConnectionPtr LoginHandlerBase::namedSession() const {
  return netio_->connection(makeUserKey(getProperty("_userid_"), getProperty("_ssid_")),
                            getProperty("_platform_"), kLoginConnectionType);
}

TcpConnectionPtr LoginHandlerBase::copyForNamedSession() {
  // The session is looked up first, so the reply stays untouched when there is none. Cipher 0 then
  // stands unless the tenant has a setting.
  const TcpConnectionPtr target = namedSession();
  if (!target) return nullptr;
  copyWhole(*request_buffer_);
  setCipher(0);
  applyTenantCipher(getProperty("_ssid_"));
  return target;
}

void LoginHandlerBase::deliverDirect() {
  const TcpConnectionPtr target = copyForNamedSession();
  if (!target) return;
  utils_->writeLog(WexUtils::INFO, "Send CMD: %1%", request_buffer_->command_);
  sendOn(target);
}

void LoginHandlerBase::relayOrDeliver(const RelayStep& beforeRelay) {
  // A reply that was found but dropped, such as the second of two answers, also stops here and is
  // not tried as a direct delivery.
  if (relayReply(beforeRelay)) return;
  if (getProperty("_direct_trans_") == "1") deliverDirect();
}

void LoginHandlerBase::sendOn(const TcpConnectionPtr& connection) {
  if (!connection) return;
  response_buffer_->connection_ = connection;
  connection->sendBundleMessage(response_buffer_);
}

void LoginHandlerBase::applyTenantCipher(const std::string& tenantId) {
  int64_t cipher = 0;
  // An unknown tenant leaves the reply's cipher as it was, so callers set their default before
  // this.
  if (config_->getTenantMsgEncrypt(tenantId, cipher)) setCipher(static_cast<uint8_t>(cipher));
}

bool LoginHandlerBase::acceptUnanswered(const WexNetIO::RequestBufferPtr& request) {
  if (!request) return false;
  request_buffer_ = request;
  if (request->state_ == WexNetIO::kRequestStateError) {
    sendErrorReply(220);
    return false;
  }
  return true;
}

// makeUserKey("u1", "t9") gives "U1@T9", so the case of the ids in a frame does not matter.
// buildRelay splits at the first '@', so a user id must not contain one.
std::string makeUserKey(const std::string& userId, const std::string& tenantId) {
  const WexUtils::Utils& u = WexUtils::Utils::instance();
  return u.toUpper(userId) + "@" + u.toUpper(tenantId);
}

// A shorter id comes back whole: "00123" gives "0012", "12" gives "12".
std::string areaOf(const std::string& userId) { return userId.substr(0, 4); }

// Any value but "0" counts as on, an empty one included.
bool interconnectOn() { return WexCommon::ServerConfig::instance().InterconnectMode != "0"; }

// Without perClass any session goes. With it, a new "pc" login ends a "pc" session and leaves a
// "mob" one.
bool displacedBy(bool perClass, const std::string& sessionType, const std::string& platformClass) {
  return !perClass ||
         WexUtils::Utils::instance().compareNoCase(WexCommon::platformOfDeviceType(sessionType), platformClass) == 0;
}

void signOffSession(const std::string& userKey, const TcpConnectionPtr& connection,
                    uint32_t sequence, uint8_t cipher) {
  auto notice = std::make_shared<ResponseBuffer>();
  notice->command_ = 810;
  // The session type is copied into the notice before endClientSession clears the connection's
  // properties; read afterwards, it would be lost.
  notice->params_.push_back(connection->sessionType());
  notice->sequence_ = sequence;
  notice->cipher_ = cipher;
  notice->connection_ = connection;
  endClientSession(userKey, connection);
  connection->sendBundleMessage(notice);
}

void endClientSession(const std::string& userKey, const TcpConnectionPtr& connection) {
  // Comes before setConnectionProps, because the registry entry is named by the session type that
  // call clears.
  WexNetIO::NetIO::instance().removeConnection(userKey, connection->sessionType(),
                                               kLoginConnectionType, connection->id());
  connection->setConnectionProps("", "", "", "");
  UserDataCacheMgr::instance().RemoveConnectionRoutes(connection->id());
}

TcpConnectionPtr findUserConnection(const std::string& userKey, const std::string& platform) {
  for (const TcpConnectionPtr& c : WexNetIO::NetIO::instance().userConnections(userKey)) {
    if (c && WexCommon::platformOfDeviceType(c->sessionType()) == platform) return c;
  }
  return nullptr;
}

// Falls back to the UTF-8 text when the code page is unknown or the conversion fails. The argument
// must not be null.
std::string ansiLogText(const char* utf8) {
  std::string out = utf8;
  const std::string codePage = WexUtils::Utils::instance().ansiCodePage();
  iconv_t cd = ::iconv_open(codePage.c_str(), "UTF-8");
  if (cd != reinterpret_cast<iconv_t>(-1)) {
    std::string in = utf8;
    // Six input bytes get a buffer of 16; if 12 are left after the conversion, the result is 4
    // bytes long.
    std::string buf(in.size() * 2 + 4, '\0');
    char* src = &in[0];
    std::size_t srcLeft = in.size();
    char* dst = &buf[0];
    std::size_t dstLeft = buf.size();
    if (::iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1))
      out.assign(buf.data(), buf.size() - dstLeft);
    ::iconv_close(cd);
  }
  return out;
}

int64_t nowSeconds() { return WexNetIO::edgeNowMs() / 1000; }

bool parseDecimal(const std::string& text, long& value) {
  // strtol sets errno only on failure, so an old value must be cleared first. "12x", "" and an
  // overflowing number fail and leave value unchanged; leading blanks and a sign are accepted.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return false;
  value = v;
  return true;
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
