/*
 * Takes one signalling request at a time, works out a target address and port, builds a reply or a
 * relayed copy and sends it as a datagram. The shared start, begin or beginRelay, stores the
 * request and readies the response, so it has to run before anything reads a property or the
 * sender. Everything outgoing ends in sendTo, which asks the AvPeerGuard first. Request, response
 * and target are members, so one handler object can't serve two requests at the same time.
 */
#include "AVHandlers.h"

#include "AvPeerGuard.h"
#include "common/TextHelpers.h"
#include "wexnetio4/UdpDispatch.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

using WexNetIO4::RequestBufferPtr;
using WexNetIO4::kXdtpStateError;

// ---- AvHandler -------------------------------------------------------------------

bool AvHandler::readPort(const std::string& text, uint16_t& port) {
  // For example "+80" gives 80, "-1" gives 65535 and "-0" gives 0, while an empty text or a lone
  // sign is refused. The port is left untouched on false.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size()) return false;
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    // Checked after every digit, so the value is at most 65535 before the next step and 65535 * 10
    // + 9 still fits 32 bits, however long the text.
    if (value > 65535) return false;
  }
  port = static_cast<uint16_t>(negative && value != 0 ? 65536 - value : value);
  return true;
}

bool AvHandler::begin(const RequestBufferPtr& request, const char* emptyText) {
  if (!request || !request->udpDispatch_) {
    utils_->writeLog(WexUtils::DEBUG, "%1%", std::string(emptyText));
    return false;
  }
  request_ = request;
  response_->udpDispatch_ = request->udpDispatch_;
  response_->endpoint_ = request->endpoint_;
  // Whoever sent a well-formed signalling datagram may be sent to for a while.
  if (request->state_ != kXdtpStateError) AvPeerGuard::instance().noteSender(request->endpoint_);
  return true;
}

std::string AvHandler::senderAddress() const { return request_->endpoint_.address().to_string(); }

uint16_t AvHandler::senderPort() const { return request_->endpoint_.port(); }

// A missing dispatcher, an address that gives no endpoint and a refusal by the guard all drop the
// message silently; the caller isn't told.
void AvHandler::sendTo(const std::string& address, uint16_t port) {
  if (!response_->udpDispatch_) return;
  AvPeerGuard::Endpoint destination;
  if (!AvPeerGuard::endpointOf(address, port, destination)) return;
  if (!AvPeerGuard::instance().allowSend(request_->endpoint_, destination)) return;
  response_->udpDispatch_->sendBundleMessage(response_, address, port);
}

void AvHandler::sendResponse() { sendTo(targetAddress_, targetPort_); }

// The error code is read here, so setErrorCode has to come before.
void AvHandler::fillErrorAnswer(const char* first) {
  resetResponse();
  setCommand(first);
  addParam(std::to_string(errorCode_));
  setProperty("cmdid", getProperty("cmdid"));
  setProperty("method", request_->command_);
  setProperty("scmderid", utils_->randUuidToStringWithBraces());
}

void AvHandler::relaySignal() {
  resetResponse();
  setCommand(request_->command_);
  copyProperties(request_, response_);
  // Set after the copy, so the copied headers can't put the request's own value over it.
  setProperty("FromAvServer", "1");
}

// ---- AVACN, AVICD, AVRCN ---------------------------------------------------------------

bool AvHandler::beginRelay(const RequestBufferPtr& request, const char* emptyText) {
  if (!begin(request, emptyText)) return false;
  targetAddress_ = getProperty("ToAddr");
  // An unreadable port ends the handling before the request's state is looked at, so such a
  // request gets no error answer either.
  return readPort(getProperty("ToPort"), targetPort_);
}

void AvRelayHandler::handleMessage(const RequestBufferPtr& request) {
  if (!beginRelay(request, emptyText_)) return;
  if (request->state_ == kXdtpStateError) {
    setErrorCode(220);
    sendErrorReply();
    return;
  }
  relaySignal();
  sendResponse();
}

// The error goes back to where the datagram came from, not to the ToAddr it names.
void AvRelayHandler::sendErrorReply() {
  fillErrorAnswer("ERR");
  sendTo(senderAddress(), senderPort());
}

// ---- AVSNS --------------------------------------------------------------------------------

void AVSNSHandler::handleMessage(const RequestBufferPtr& request) {
  if (!beginRelay(request, "AVSNSHandler::handleMessage error msg or msg->_dispatch is empty"))
    return;
  // Unlike the other relays, a malformed AVSNS is dropped without an answer.
  if (request->state_ == kXdtpStateError) return;
  relaySession();
  sendResponse();
}

void AVSNSHandler::relaySession() {
  resetResponse();
  setCommand(request_->command_);
  copyProperties(request_, response_);
  setProperty("fromaddr", senderAddress());
  setProperty("fromport", std::to_string(senderPort()));
  setProperty("toaddr", targetAddress_);
  // The text is passed on as received: "-1" stays "-1" here, while the datagram itself goes to
  // port 65535.
  setProperty("toport", getProperty("ToPort"));
  setProperty("content-length", getProperty("content-length"));
  setContent(request_->content_);
}

void AVSNSHandler::sendErrorReply() {
  fillErrorAnswer("ERR");
  sendTo(senderAddress(), senderPort());
}

// ---- AVGOA -----------------------------------------------------------------------------------

void AVGOAHandler::handleMessage(const RequestBufferPtr& request) {
  if (!begin(request, "AVGOAHandler::handleMessage error msg or msg->_dispatch is empty")) return;
  // The target is set before the state check because the error answer uses it too.
  targetAddress_ = senderAddress();
  targetPort_ = senderPort();
  if (request->state_ == kXdtpStateError) {
    setErrorCode(220);
    sendErrorReply();
    return;
  }
  replyAddress();
  sendResponse();
}

void AVGOAHandler::replyAddress() {
  resetResponse();
  setCommand(request_->command_);
  setProperty("addr", senderAddress());
  setProperty("port", std::to_string(senderPort()));
}

void AVGOAHandler::sendErrorReply() {
  fillErrorAnswer("ERR");
  sendResponse();
}

// ---- UNKNOWN ---------------------------------------------------------------------------------

void UNKNOWHandler::handleMessage(const RequestBufferPtr& request) {
  if (!request) return;
  request_ = request;
  response_->udpDispatch_ = request->udpDispatch_;
  response_->endpoint_ = request->endpoint_;
  targetAddress_ = getProperty("UNKNOW_RQ_toaddr");
  const int64_t port = WexCommon::ParseLeadingInt(getProperty("UNKNOW_RQ_toport"));
  // No wrapping here as in readPort: a port of -1 ends the handling.
  if (port < 0 || port > 65535) return;
  targetPort_ = static_cast<uint16_t>(port);
  // The reverse of the other handlers: a malformed request stays unanswered, a well-formed one
  // with an unknown name gets the 220.
  if (request->state_ == kXdtpStateError) return;
  setErrorCode(220);
  sendErrorReply();
}

void UNKNOWHandler::sendErrorReply() {
  fillErrorAnswer("HTTP/1.1");
  // A request that came by TCP has no datagram road back: nothing is sent.
  sendResponse();
}

}  // namespace VoApiServer
}  // namespace TorvikServer
