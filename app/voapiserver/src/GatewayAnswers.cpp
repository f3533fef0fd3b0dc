/*
 * Builds the XML reply text, fills a response buffer as a success or a refusal, and keeps the HTTP
 * connections that wait for a backend's answer. A forwarded call is put away with add under its
 * frame's sequence; the answering side gets the connection back with take, which also ends the
 * wait, or lets refuse do both the taking and the sending. The two fill functions touch the buffer
 * alone, so sending stays with their caller. The waiting connections live in the NetIO singleton,
 * not here.
 */
#include "GatewayAnswers.h"

#include "common/TextHelpers.h"
#include "wexnetio4/NetIO.h"
#include "wexnetio4/TcpConnection.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

constexpr const char* kServerName = "VoApiServer";
// add and take must use the same pair of types, or a connection put in would not be found again.
constexpr const char* kPendingSessionType = "3";
constexpr const char* kPendingConnectionType = "login";

}  // namespace

std::string replyDocument(const std::string& result, const std::string& resultdesc,
                          const std::string& body) {
  return "<response><head><result>" + WexCommon::EscapeXml(result) + "</result><resultdesc>" +
         WexCommon::EscapeXml(resultdesc) + "</resultdesc></head><body>" + body +
         "</body></response>";
}

std::string replyDocument(int64_t result, const std::string& resultdesc, const std::string& body) {
  return replyDocument(std::to_string(result), resultdesc, body);
}

void fillSuccess(WexNetIO4::ResponseBuffer& response, const std::string& document,
                 HeaderNames names) {
  const bool lower = names == HeaderNames::kLowerCase;
  response.command_ = "HTTP/1.1";
  response.params_ = {"200"};
  // Cleared first, so a header from an earlier fill in the other spelling cannot stay beside the
  // new one.
  response.headers_.clear();
  response.headers_[lower ? "server" : "Server"] = kServerName;
  // Counted in bytes on the finished document, after escaping, so it matches the content set
  // below.
  response.headers_[lower ? "content-length" : "Content-Length"] = std::to_string(document.size());
  response.content_ = document;
}

void fillRefusal(WexNetIO4::ResponseBuffer& response, int code) {
  response.command_ = "HTTP/1.1";
  response.params_ = {std::to_string(code)};
  response.headers_.clear();
  response.headers_["server"] = kServerName;
  response.headers_["content-length"] = "0";
  response.content_.clear();
}

namespace PendingReplies {

void add(uint32_t sequence, const WexNetIO4::TcpConnectionPtr& connection) {
  WexNetIO4::NetIO::instance().addConnection(std::to_string(sequence), kPendingSessionType,
                                             kPendingConnectionType, connection);
}

WexNetIO4::TcpConnectionPtr take(uint32_t sequence) {
  WexNetIO4::NetIO& netio = WexNetIO4::NetIO::instance();
  const std::string key = std::to_string(sequence);
  WexNetIO4::TcpConnectionPtr connection =
      netio.connection(key, kPendingSessionType, kPendingConnectionType);
  if (!connection) return connection;
  // Taken by whoever removes the entry: a second answer for the same
  // sequence finds nothing.
  if (!netio.removeConnection(key, kPendingSessionType, kPendingConnectionType, connection->id()))
    return WexNetIO4::TcpConnectionPtr();
  return connection;
}

bool refuse(uint32_t sequence, int code) {
  // Taking comes first and decides who answers: if a backend's reply already took the connection,
  // nothing is built or sent here.
  const WexNetIO4::TcpConnectionPtr connection = take(sequence);
  if (!connection) return false;
  auto answer = std::make_shared<WexNetIO4::ResponseBuffer>();
  fillRefusal(*answer, code);
  connection->sendBundleMessage(answer);
  return true;
}

}  // namespace PendingReplies

}  // namespace VoApiServer
}  // namespace TorvikServer
