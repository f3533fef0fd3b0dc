// The steps the login server's handler classes share: reading the login of
// the connection a frame came on, filling the frame forwarded to a backend,
// recognising frames from another area's login server, relaying a backend's
// reply to the waiting client and delivering frames marked for direct
// delivery.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/HandlerCommon.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "UserDataCacheMgr.h"

namespace TorvikServer {
namespace VOLoginServer {

// Connection type under which client sessions are registered.
constexpr const char* kLoginConnectionType = "login";
// Header and value of every frame one login server sends to another; the
// name as frames hold it, lower-cased.
constexpr const char* kConnectionTypeHeader = "connectiontype";
constexpr const char* kLoginServerMarker = "LoginServer";

class LoginHandlerBase : public WexCommon::HandlerCommon {
 protected:
  // The connection the request came on (may be empty).
  WexNetIO::TcpConnectionPtr requestConnection() const;
  // The user key of that connection, empty when it has not logged in.
  std::string connectionUserKey() const;
  bool loggedIn() const;
  // A frame of another area's login server: no logged-in user, the marker
  // header, and a connection that passed the keyed edge login as a login
  // server. Never true for a client connection.
  bool fromAreaLoginServer() const;

  // The request as forwarded to a backend: its command, parameters, headers
  // (never internal ones, nor the login servers' marker, when they come from
  // a client), optionally its body; flag 0, cipher 0, a new sequence.
  void fillForward(bool withBody);
  // _ssid_, _userid_, _platform_ (and _username_) from the connection's
  // login, whose user key the caller has read.
  void addIdentityHeaders(const std::string& userKey, bool withUserName);
  // The frame copied whole (all headers), flag 0, a new sequence: what a
  // login server passes on for another area, and notices.
  void copyWhole(const WexNetIO::RequestBuffer& frame);
  // A fresh reply holding the frame's command, parameters and headers but
  // the internal ones, and its body when withBody: what a backend's answer
  // keeps on its way to a client.
  void copyExternal(const WexNetIO::RequestBuffer& frame, bool withBody);
  // The same, the body moved out of the frame rather than copied: for a
  // frame whose handler is its last reader (a file block on its way).
  void takeExternal(WexNetIO::RequestBuffer& frame);
  // The body and a content-length that matches it (none for an empty body).
  void setBody(const std::string& body);

  // An edge request holding a copy of the reply, for a frame that is changed
  // again after it was handed over (a queued frame is held, not copied).
  WexNetIO::EdgeRequestPtr makeEdgeRequestCopy(uint32_t sequence) const;
  // Drops the reply's internal headers, as a client must get it.
  void dropInternalHeaders();
  bool sendEdge(const std::string& type, const WexNetIO::EdgeRequestPtr& request, bool noTrack);
  // Sends the filled forward tracked under the client's sequence, as a
  // client's request (bounded, and kept as little as its answer needs,
  // unless keepFrames: an answer that needs the forwarded frame).
  bool forwardTracked(const std::string& type, bool keepFrames = false);
  // An edge request of this handler's reply for the request of the client
  // it came from.
  WexNetIO::EdgeRequestPtr makeClientRequest(uint32_t sequence, bool keepFrames = false) const;
  // The filled forward to the login server of another area, marked as
  // coming from a login server.
  bool forwardToArea(const std::string& area);
  // A frame another area's login server passed on, to a local backend as it
  // came, tracked under that server's sequence.
  bool relayFromArea(const std::string& type);

  // A step run on a built relay before it is sent; it gets the pending request.
  using RelayStep = std::function<void(const WexNetIO::EdgeRequestPtr& pending)>;

  // Relays a backend reply (the request being handled) to the client that
  // waits for it; false when there was no pending request. The pending
  // request is removed in every case it was found, and only the reply that
  // removed it is relayed (beforeSend runs just before).
  bool relayReply(const RelayStep& beforeSend = nullptr);
  // The relay of a reply without sending it: the response is filled and
  // addressed; false when it cannot go anywhere.
  bool buildRelay(const WexNetIO::EdgeRequestPtr& pending);
  // The client session a backend's frame names in _userid_, _ssid_ and
  // _platform_ (may be empty).
  WexNetIO::TcpConnectionPtr namedSession() const;
  // The frame copied whole for the session it names, in the cipher of that
  // session's tenant; that session, or empty (and nothing copied) when it is
  // not connected.
  WexNetIO::TcpConnectionPtr copyForNamedSession();
  // Delivers a frame marked "_direct_trans_: 1" to the session it names.
  void deliverDirect();
  // Relay when a request waits for the reply, else direct delivery when the
  // frame asks for it; otherwise the frame is dropped.
  void relayOrDeliver(const RelayStep& beforeRelay = nullptr);

  // Sends the reply on a connection.
  void sendOn(const WexNetIO::TcpConnectionPtr& connection);
  // The reply's cipher byte from the tenant's settings, when known.
  void applyTenantCipher(const std::string& tenantId);

  // The entry of handlers whose reply starts without a connection, so that
  // nothing goes back to the sender; a request that did not parse is
  // answered with 220 (false: nothing more to do).
  bool acceptUnanswered(const WexNetIO::RequestBufferPtr& request);

 private:
  // Adds the frame's command, parameters, the headers keep lets through
  // (never content-length: setBody writes the one that fits) and, when
  // withBody, its body to the reply.
  void addFrameParts(const WexNetIO::RequestBuffer& frame, bool (*keep)(const std::string& name),
                     bool withBody);
};

// The user key of a user id and tenant id: both upper-cased.
std::string makeUserKey(const std::string& userId, const std::string& tenantId);
// The area of a user id: its first four characters.
std::string areaOf(const std::string& userId);
bool interconnectOn();
// Bit of a tenant's server flags: one session per platform class (clear:
// one session per user).
constexpr int64_t kPerClassSessionsBit = 4;
// Whether a session of the given type goes when the tenant's rule (perClass:
// the bit above) admits one of the given platform class.
bool displacedBy(bool perClass, const std::string& sessionType, const std::string& platformClass);
// Sign-off notice 810 (parameter: the session type) on a client session,
// which ends here first: out of the registry, its login cleared, its
// routes forgotten.
void signOffSession(const std::string& userKey, const WexNetIO::TcpConnectionPtr& connection,
                    uint32_t sequence, uint8_t cipher);
// Ends a client session without telling it: out of the registry, its login
// cleared, its file routes and QR code forgotten.
void endClientSession(const std::string& userKey, const WexNetIO::TcpConnectionPtr& connection);
// The first registered connection of the user whose platform class is the
// given one ("pc", "mob", "web").
WexNetIO::TcpConnectionPtr findUserConnection(const std::string& userKey,
                                              const std::string& platform);
// A log text kept in the program in UTF-8, in the code page of the log.
// Converted on every call: callers keep the result in a function-local
// static.
std::string ansiLogText(const char* utf8);
// Seconds since 1970, on the edge manager's clock (a test may move it).
int64_t nowSeconds();
// True when the whole text is a decimal number that fits a long (value set).
bool parseDecimal(const std::string& text, long& value);

}  // namespace VOLoginServer
}  // namespace TorvikServer
