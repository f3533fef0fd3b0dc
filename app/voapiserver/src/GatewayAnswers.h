// What the HTTP/XML gateway answers and where: the reply document, the two
// HTTP answer forms, and the waiting connections of forwarded calls, kept
// in the text registry under the frame's sequence number.
#pragma once

#include <cstdint>
#include <string>

#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace VoApiServer {

// "<response><head><result>R</result><resultdesc>D</resultdesc></head>
// <body>B</body></response>" on one line. The result and the description
// are escaped here; the body comes as the caller built it (its values
// escaped, its texts in CDATA sections).
std::string replyDocument(const std::string& result, const std::string& resultdesc,
                          const std::string& body);
std::string replyDocument(int64_t result, const std::string& resultdesc, const std::string& body);

// "HTTP/1.1" "200" with the server's name, the length and the document.
// The gateway's own answers store the two header names lower-cased, the
// relay of a backend's reply writes them as "Server" and "Content-Length".
enum class HeaderNames { kLowerCase, kCapitalised };
void fillSuccess(WexNetIO4::ResponseBuffer& response, const std::string& document,
                 HeaderNames names);
// "HTTP/1.1" with the code where the status goes, length 0, no body.
void fillRefusal(WexNetIO4::ResponseBuffer& response, int code);

// The waiting HTTP connections, registered under (sequence, "3", "login").
namespace PendingReplies {
void add(uint32_t sequence, const WexNetIO4::TcpConnectionPtr& connection);
// The connection waiting for the sequence, taken out of the registry; empty
// when nobody waits for it.
WexNetIO4::TcpConnectionPtr take(uint32_t sequence);
// Answers the connection waiting for the sequence with a refusal; false
// when nobody waits.
bool refuse(uint32_t sequence, int code);
}  // namespace PendingReplies

}  // namespace VoApiServer
}  // namespace TorvikServer
