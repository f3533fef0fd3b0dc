// The call-signalling relay on the UDP endpoint: AVSNS, AVACN, AVICD and
// AVRCN go to the address and port the message names, AVGOA is answered with
// the sender's own address and port as this server sees them, and any other
// name gets an error answer sent where the message asks. Every datagram is
// handled alone; what goes out passes the AvPeerGuard.
#pragma once

#include <cstdint>
#include <string>

#include "HandlerCommon4.h"

namespace TorvikServer {
namespace VoApiServer {

class AvHandler : public HandlerCommon4 {
 public:
  // To the target address and port, when the request came by UDP.
  void sendResponse() override;

  // The ToPort rule: an optional sign, then decimal digits only, no more
  // than 65535; a minus gives 65536 minus the value (0 for zero).
  static bool readPort(const std::string& text, uint16_t& port);

  const std::string& targetAddress() const { return targetAddress_; }
  uint16_t targetPort() const { return targetPort_; }

 protected:
  // The start every handler but UNKNOWHandler shares: false (with the level-2
  // line) for a request that did not come by UDP.
  bool begin(const WexNetIO4::RequestBufferPtr& request, const char* emptyText);
  // begin, then the target of ToAddr and ToPort; false when the handling
  // ends there (no UDP, or a port that does not read).
  bool beginRelay(const WexNetIO4::RequestBufferPtr& request, const char* emptyText);
  std::string senderAddress() const;
  uint16_t senderPort() const;
  // The error answer: `first` as the reply's first word, the code, the
  // request's cmdid and name, and a fresh scmderid.
  void fillErrorAnswer(const char* first);
  void sendTo(const std::string& address, uint16_t port);
  // Copies the request's headers and marks the reply as relayed.
  void relaySignal();

  std::string targetAddress_;
  uint16_t targetPort_ = 0;
};

// AVACN, AVICD, AVRCN: relayed with the request's headers and FromAvServer 1.
class AvRelayHandler : public AvHandler {
 public:
  explicit AvRelayHandler(const char* emptyText) : emptyText_(emptyText) {}
  void handleMessage(const WexNetIO4::RequestBufferPtr& request) override;
  // "ERR" with the code, to the sender.
  void sendErrorReply() override;

 private:
  const char* emptyText_;
};

class AVACNHandler : public AvRelayHandler {
 public:
  AVACNHandler() : AvRelayHandler("AVACNHandler::handleMessage error msg or msg->_dispatch is empty") {}
};

class AVICDHandler : public AvRelayHandler {
 public:
  AVICDHandler() : AvRelayHandler("AVICDHandler::handleMessage error msg or msg->_dispatch is empty") {}
};

class AVRCNHandler : public AvRelayHandler {
 public:
  AVRCNHandler() : AvRelayHandler("AVRCNHandler::handleMessage error msg or msg->_dispatch is empty") {}
};

// AVSNS: relayed with the sender's address, the target and the body.
class AVSNSHandler : public AvHandler {
 public:
  void handleMessage(const WexNetIO4::RequestBufferPtr& request) override;
  void sendErrorReply() override;
  void relaySession();
};

// AVGOA: the sender's own address and port, back to the sender.
class AVGOAHandler : public AvHandler {
 public:
  void handleMessage(const WexNetIO4::RequestBufferPtr& request) override;
  void sendErrorReply() override;
  void replyAddress();
};

// Any other name: "HTTP/1.1" 220 to UNKNOW_RQ_toaddr:UNKNOW_RQ_toport (UDP only).
class UNKNOWHandler : public AvHandler {
 public:
  void handleMessage(const WexNetIO4::RequestBufferPtr& request) override;
  void sendErrorReply() override;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
