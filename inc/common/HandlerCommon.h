// The base of every command handler: one object per request, built on the
// stack by the handler entry. It holds the request being served and the
// reply being built, and carries the small handles of the server's own
// outgoing ("edge") links.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "wexnetio/Callbacks.h"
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
  void setContent(const std::string& content);
  void setContentLength(int64_t length);

  // ---- the request --------------------------------------------------------------
  // The header's value (the name is lower-cased first), or "".
  std::string getProperty(const std::string& name) const;

  const WexNetIO::RequestBufferPtr& request() const { return request_buffer_; }
  const WexNetIO::ResponseBufferPtr& response() const { return response_buffer_; }

  // ---- the two error-reply forms -------------------------------------------------
  // Every handler of client commands: a fresh reply holding only the code.
  void sendResettingErrorReply(int code);
  // Handlers of frames on edge links: what the reply holds stays in front of
  // the code.
  void sendKeepingErrorReply(int code);

  // ---- the edge-link frames -------------------------------------------------------
  // The edge login (command 16) on a new outgoing link.
  void sendEdgeLogin(const WexNetIO::TcpConnectionPtr& link);
  // The keep-alive (command 113) on a live outgoing link.
  void sendKeepAlive(const WexNetIO::TcpConnectionPtr& link);

 protected:
  // The entry every handler class starts with: keeps the request, answers on
  // its connection, and answers a request that did not parse with 220
  // (false: nothing more to do).
  bool acceptRequest(const WexNetIO::RequestBufferPtr& request);

  WexUtils::Utils* utils_;
  WexNetIO::NetIO* netio_;
  ServerConfig* config_;
  WexNetIO::RequestBufferPtr request_buffer_;
  WexNetIO::ResponseBufferPtr response_buffer_;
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

// The callbacks the start-up sequence hands to the network library. The peer
// id argument is accepted and not used.
void edgeConnectCallback(const WexNetIO::TcpConnectionPtr& link, const std::string& id);
void edgeHeartbeatCallback(const WexNetIO::TcpConnectionPtr& link, const std::string& id);

// The next request sequence number: 0, 1, ..., 1,000,000,000, then 0 again.
uint32_t nextSequence();
// Test seam: the counter's next value.
void setNextSequenceForTest(int32_t value);

// The edge-login digest of a server name and a link id: lower-case hex
// HMAC-MD5 keyed by the installation's EdgeKey, or the plain MD5 of the
// name followed by the id when no key is set.
std::string edgeLoginDigest(const std::string& serverName, const std::string& linkId);
// The digest an accepting server expects, compared in constant time.
bool verifyEdgeLoginDigest(const std::string& serverName, const std::string& linkId,
                           const std::string& digest);
// Lower-case hex HMAC-MD5 (RFC 2104).
std::string hmacMd5Hex(const std::string& key, const std::string& message);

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

}  // namespace WexCommon
}  // namespace TorvikServer
