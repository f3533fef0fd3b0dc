// The base of every command handler: one object per request, built on the
// stack by the handler entry. It holds the request being served and the
// reply being built, and carries the small handles of the server's own
// outgoing ("edge") links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <set>
#include <vector>

#include "common/MessageStore.h"
#include "wexnetio/Callbacks.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {
class NetIO;
}
namespace WexCommon {

class ServerConfig;

// The error-reply forms of the handler classes. Every form but None puts
// the request's command in the reply, sets flag 1, appends the code as the
// last positional parameter and sends. Plain keeps what the reply holds and
// adds the request's sequence; Fresh clears the reply first; IdentityEcho
// is Plain with the request's _ssid_, _userid_ and _platform_ (as a number)
// copied; EdgeLogin keeps the reply's own sequence (0 unless set); Hello is
// IdentityEcho with the sequence of EdgeLogin; None sends nothing.
enum class ErrorReplyForm { IdentityEcho, Plain, Fresh, EdgeLogin, Hello, None };

class HandlerCommon : public std::enable_shared_from_this<HandlerCommon> {
 public:
  HandlerCommon();
  virtual ~HandlerCommon();
  HandlerCommon(const HandlerCommon&) = delete;
  HandlerCommon& operator=(const HandlerCommon&) = delete;

  // The base only lets go of the request.
  virtual void Handle(WexNetIO::RequestBufferPtr request);
  // The base sends nothing; handler classes choose one of the two forms.
  virtual void sendErrorReply(int code);
  // After an exception escaped the handler: logs it, and answers a frame
  // from a connection this server accepted with the handler's error form and
  // 501 (a frame on a link the server opened is a peer's reply or notice,
  // which gets no answer).
  void answerFailure(const WexNetIO::RequestBufferPtr& request, const char* what) noexcept;
  // A request the handler threads could not take (its tenant's share of
  // them and its queue were full): answered as answerFailure answers,
  // without serving it and without the log line (the network library
  // reports refusals itself).
  void answerUnserved(const WexNetIO::RequestBufferPtr& request) noexcept;

  // ---- the reply --------------------------------------------------------------
  void resetResponse();
  void setCommand(uint16_t command);
  void setSequence(uint32_t sequence);
  void setErrorFlag(uint8_t flag);
  void setCipher(uint8_t cipher);
  void addParam(const std::string& param);
  void addParamInt(int32_t value);
  // The name is lower-cased; a later value replaces an earlier one.
  void setProperty(const std::string& name, const std::string& value);
  // The name is lower-cased; nothing when the header is absent.
  void removeProperty(const std::string& name);
  void removeFirstParam();
  void setContent(const std::string& content);
  void setContentLength(int64_t length);
  void setPropertyInt(const std::string& name, int32_t value);
  // The body of a reply or notice with its content-length: one longer than
  // 4,000 bytes goes compressed (zlib, default level) with DataZip "1"; a
  // shorter one, or one whose compression failed, plain without DataZip.
  void setZippedContent(const std::string& body);
  // Sends the reply on its connection; nothing without one. Every reply and
  // error form leaves through it, so a server that stamps its replies
  // (the file server's _connect_id_) does it in one place.
  virtual void sendResponse();

  // ---- the request --------------------------------------------------------------
  // Readers that never fail: a missing parameter or header reads as "" or
  // 0; numbers are read like atoi (leading blanks, a sign, the digits up
  // to the first other character).
  // The header's value (the name is lower-cased first), or "".
  std::string getProperty(const std::string& name) const;
  int64_t getPropertyInt(const std::string& name) const;
  // Positional parameter i (from 0), or "" when there are fewer.
  std::string getParam(std::size_t i) const;
  int64_t getParamInt(std::size_t i) const;
  std::string getContent() const;
  uint32_t getSequence() const;
  uint16_t getCommand() const;
  // The same rules on a list or a header map of the handler's choice.
  static std::string getParamOf(const std::vector<std::string>& params, std::size_t i);
  static int64_t getParamIntOf(const std::vector<std::string>& params, std::size_t i);
  static std::string getPropertyOf(const std::map<std::string, std::string>& headers,
                                   const std::string& name);
  static int64_t getPropertyIntOf(const std::map<std::string, std::string>& headers,
                                  const std::string& name);

  const WexNetIO::RequestBufferPtr& request() const { return request_buffer_; }
  const WexNetIO::ResponseBufferPtr& response() const { return response_buffer_; }

  // ---- the two error-reply forms -------------------------------------------------
  // Every handler of client commands: a fresh reply holding only the code.
  void sendResettingErrorReply(int code);
  // Handlers of frames on edge links: what the reply holds stays in front of
  // the code.
  void sendKeepingErrorReply(int code);
  // The session handlers of a backend (8, 113): the keeping form with the
  // request's _ssid_ and _userid_ copied as text and _platform_ as a number.
  void sendSessionErrorReply(int code);
  // A backend's edge login (16): the keeping form without the request's
  // sequence (0).
  void sendEdgeLoginErrorReply(int code);
  // The session form without the request's sequence (the hello answer).
  void sendHelloErrorReply(int code);
  // The form by name.
  void sendErrorReplyIn(ErrorReplyForm form, int code);
  // The request's _ssid_ and _userid_ as text and _platform_ as a number,
  // into the reply.
  void copyIdentityHeaders();

  // ---- the edge-link frames -------------------------------------------------------
  // The edge login (command 16) on a new outgoing link.
  void sendEdgeLogin(const WexNetIO::TcpConnectionPtr& link);
  // The keep-alive (command 113) on a live outgoing link.
  void sendKeepAlive(const WexNetIO::TcpConnectionPtr& link);
  // The start-up requests to the organisation server (type "4"), tracked like
  // any forwarded request: 118 (system and tenant settings) and 117
  // (registered servers), each with the single parameter "0" and an empty
  // "type" or "serverid" header. Dropped when no such session exists.
  void sendGetSysConfig();
  void sendGetServerConfig();

  // ---- notices to the servers that logged in here ---------------------------------
  // The reply on one link of the server type (SessionMgr's next in turn);
  // false, sending nothing, when no server of the type has a link.
  bool sendToServer(const std::string& serverType);
  // The reply on one link of every server of the type; the number of links
  // it went out on.
  std::size_t sendToServerType(const std::string& serverType);

  // An edge request holding this handler's reply, built now on the edge
  // manager's clock.
  WexNetIO::EdgeRequestPtr makeEdgeRequest(uint32_t sequence) const;

  // ---- notice files ----------------------------------------------------------------
  // The reply as the pending notice "name" of a receiver on a platform word
  // ("pc", "mob"), in this server's store (MessageStore::SaveNotifyMsg);
  // the reply loses its _resource_type_ once the inputs are all given.
  bool SaveNotifyMsg(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                     const std::string& receiverId, const std::string& platform,
                     const std::string& name);
  // The same on each platform of a bit mask that keeps notices (1 pc, 2
  // mob); the number of files written.
  int SaveNotifyMsgForMask(uint16_t command, const std::string& tenantId, const std::string& fromUser,
                           const std::string& receiverId, int32_t mask, const std::string& name);
  // Removes a receiver's pending notice (MessageStore::DeleteNotifyMsg).
  bool DeleteNotifyMsg(const std::string& tenantId, const std::string& receiverId,
                       const std::string& name, const std::string& platform);
  // The store of the data folder in this server's form: the compressed
  // form when its IsZipMsgNte is set. Servers with a form of their own (the
  // group server's) override it.
  virtual MessageStore messageStore() const;

 protected:
  // The entry every handler class starts with: keeps the request, answers on
  // its connection, and answers a request that did not parse with 220
  // (false: nothing more to do).
  bool acceptRequest(const WexNetIO::RequestBufferPtr& request);
  // The same for classes that name their failures in the log: a null
  // request logs nullLog, one that did not parse stateLog (each when given)
  // before acceptRequest answers it.
  bool acceptRequestLogged(const WexNetIO::RequestBufferPtr& request, const char* nullLog,
                           const char* stateLog);
  // The backend's login gate, for handlers of accepted connections: true
  // when the connection passed its edge login or the command is one served
  // before it (see servedBeforeEdgeLogin); otherwise the request is answered
  // with 302 (resetting form) and false. Call after acceptRequest.
  bool passEdgeLoginGate(const std::set<uint16_t>& alsoBeforeLogin = {});

  WexUtils::Utils* utils_;
  WexNetIO::NetIO* netio_;
  ServerConfig* config_;
  WexNetIO::RequestBufferPtr request_buffer_;
  WexNetIO::ResponseBufferPtr response_buffer_;

 private:
  // One start-up request: the command, parameter "0" and the empty header.
  void sendConfigRequest(uint16_t command, const char* emptyHeader);
};

// The edge-link handles, each built on the stack for one call; they answer
// their own failures with the keeping form.
class EdgeActiveConnectHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
};

class EdgeActiveCCLHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
};

class EdgeActiveGetSysConfigHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
};

class EdgeActiveGetServerConfigHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
};

// Error 929 to the client of a forwarded request that got no reply in time.
// The network library calls it under the lock of its edge-request table, so
// it only sends on the client connection; a request without one (the
// start-up requests) gets no answer.
class EdgeRequestTimeOutHandle : public HandlerCommon {
 public:
  void HandleMessage(const WexNetIO::EdgeRequestPtr& request);
};

// The opening side's handle of the answer to its edge login (command 16 on
// an active link). Only a plain answer verifies the link; an error answer
// (912 for a digest that did not check) is a refusal and leaves the link
// unusable. True when the link was verified, so a server's own handle can
// add its steps (the login server's status synchronisation).
class EdgeConnectHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  bool HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// The accepting side's handle of an edge login (command 16 on an accepted
// connection): parameters server name, server type, link id, digest. A
// digest that checks against the installation's EdgeKey marks the
// connection verified, names it after the peer (connection type "edge"),
// registers it in SessionMgr under the peer's type and name and is
// answered with the command and the peer's name, type and link id as it
// sent them; a digest that does not check, or a connection that already
// carries a client login, is answered with 912.
class EdgeLoginHandle : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  bool HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  // A server's own additions to the answer of a login that passed (the
  // status server's "syncstatus" for a login server it has not met yet),
  // run after the link was registered. The base adds nothing.
  virtual void addToAnswer(const std::string& serverName, const std::string& serverType);
  // For addToAnswer: true when the peer server had no other live link when
  // this one was registered.
  bool firstLiveLink() const { return firstLiveLink_; }
  // The server type the link is registered and answered under, from the
  // type the peer sent; the base keeps it as sent.
  virtual std::string peerType(const std::string& given) const;

 private:
  bool firstLiveLink_ = false;
};

// The edge login as the backends without links of their own answer it
// (file and push servers): the same check and registration, the answer
// with sequence 0 and the error replies without the request's sequence.
class HACLoginHandler : public EdgeLoginHandle {
 public:
  void sendErrorReply(int code) override {
    resetResponse();
    sendEdgeLoginErrorReply(code);
  }

 protected:
  void addToAnswer(const std::string&, const std::string&) override { setSequence(0); }
};

// The edge login of a server that reads the peer's type as a number: "05"
// is registered and answered as "5".
class DecimalTypeEdgeLoginHandler : public HACLoginHandler {
 protected:
  std::string peerType(const std::string& given) const override;
};

// The session commands a backend answers for anyone (its login gate lets
// them through): they grant nothing.
//
// Command 8, a client logging in to the backend directly: with at least 7
// parameters it is answered with the first two, else 220. Nothing is
// checked or registered, so the connection stays unverified.
class LoginHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendSessionErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Command 113, the keep-alive: answered with the request's command and
// sequence and its _ssid_, _userid_ and _platform_ (as a number).
class HACCheckClientLiveHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendSessionErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// Connection type given to accepted links that passed the edge login.
constexpr const char* kEdgePeerConnectionType = "edge";

// The callbacks the start-up sequence hands to the network library. The peer
// id argument is accepted and not used.
void edgeConnectCallback(const WexNetIO::TcpConnectionPtr& link, const std::string& id);
void edgeHeartbeatCallback(const WexNetIO::TcpConnectionPtr& link, const std::string& id);
void edgeRequestTimeOutCallback(const WexNetIO::EdgeRequestPtr& request);
// The login server's start-up requests: 118, then 117.
void sendConfigStartupRequests();
// The links a server opens to one peer: as configured (at most 100), and
// never fewer than the I/O services of its main pool, so that a request
// leaves on a link of the thread that handles the call and its reply comes
// back to that thread. None configured stays none.
int32_t linksPerPeer(int32_t configured);

// Commands a backend answers before the edge login: 16 (the login itself),
// 8 (a client login, where the server has one) and 113 (the keep-alive).
bool servedBeforeEdgeLogin(uint16_t command);
// A handler of accepted connections behind the login gate: a connection
// that has not passed its edge login reaches it only with the commands
// served before login (and alsoBeforeLogin); others get 302. Servers with
// a client login of their own do not wrap the handlers of those clients.
WexNetIO::RequestHandler behindEdgeLogin(WexNetIO::RequestHandler handler,
                                         std::set<uint16_t> alsoBeforeLogin = {});

// A handler of commands meant for other servers only (cache changes, 117,
// 118, tenant reloads, service control): it runs only on a link that passed
// the keyed edge login as one of the given server types. A connection that
// has not passed the edge login gets 302; a verified link of another type
// gets 912. Both in the resetting form.
WexNetIO::RequestHandler behindPeerOfType(WexNetIO::RequestHandler handler,
                                          std::set<std::string> allowedTypes);
// Who sends what, for behindPeerOfType: the clients' commands come from
// login servers ("2"), which forward them with the client's identity; the
// API server ("10") forwards some of them too, and alone sends the tenant
// cache commands and the other changes made through it.
inline const std::set<std::string> kFromLoginServers = {"2"};
inline const std::set<std::string> kFromLoginOrApiServers = {"2", "10"};
inline const std::set<std::string> kFromApiServer = {"10"};
// The check alone, for handlers that test it themselves: 0 when the
// request's connection is a verified link of an allowed type, else the
// error code (302 or 912).
int peerTypeRefusal(const WexNetIO::RequestBuffer& request,
                    const std::set<std::string>& allowedTypes);

// The next request sequence number: 0, 1, ..., 1,000,000,000, then 0 again.
uint32_t nextSequence();
// Test seam: the counter's next value.
void setNextSequenceForTest(int32_t value);

// The edge-login digest of a server name and a link id with this server's
// EdgeKey (WexNetIO::edgeLoginDigest holds the rule).
std::string edgeLoginDigest(const std::string& serverName, const std::string& linkId);
// The same check with this server's EdgeKey, in constant time.
bool verifyEdgeLoginDigest(const std::string& serverName, const std::string& linkId,
                           const std::string& digest);

// True for a header name that begins and ends with "_" (a lone "_" too).
bool isInternalProperty(const std::string& name);
// False only for command 604, whose backend replies are not relayed.
bool isRelayedReply(uint16_t command);
// Splits text at separators.first into entries and each entry at
// separators.second into key and value; see the definition for the rules.
bool parsePairList(const std::pair<std::string, std::string>& separators,
                   const std::string& text, std::map<std::string, std::string>& out);
// "user@tenant" to its parts at the first "@"; always true.
bool splitUserKey(const std::string& key, std::string& userId, std::string& tenantId);
// The text before the first "@" (the whole text without one).
std::string userIdOfKey(const std::string& userKey);
// The platform word of a device type (the _platform_ code of a session),
// one rule for every server: "1" pc, "4" and "5" mob, "6" web, any other
// code (also an empty one) pc.
std::string platformOfDeviceType(const std::string& deviceType);
// The bits of _resource_type_ (1 pc, 2 mob) of a platform word: its own
// ("pc" 1, "mob" 2, "web" both, 3), and those of the user's other
// platforms that a notice about the user's own action goes to ("pc" 2,
// "mob" 1, anything else 3).
constexpr int32_t kPcBit = 1;
constexpr int32_t kMobBit = 2;
int32_t platformMask(const std::string& platform);
int32_t otherPlatformsMask(const std::string& platform);
// Bodies longer than this travel compressed (setZippedContent).
constexpr std::size_t kZipBodyAbove = 4000;
// Text made safe as an XML attribute value between double quotes.
std::string xmlAttributeEscape(const std::string& text);

}  // namespace WexCommon
}  // namespace TorvikServer
