// The status server's handler base and the frames it originates: every
// request handler is built on the stack for one request, reads the request
// through the accessors here and answers with the common error reply, which
// keeps what the reply holds in front of the code. Notices and pushes are
// frames of their own (flag 0, a new sequence), never the handler's reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/HandlerCommon.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexCommon::platformOfDeviceType;

// Server types of the links other servers open to the status server.
constexpr const char* kLoginServerType = "2";
constexpr const char* kMessageServerType = "5";
constexpr const char* kPushServerType = "7";
constexpr const char* kApiServerType = "10";

class StatusHandlerBase : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }

  // The positional parameter, or "" past the end.
  std::string getParam(std::size_t index) const;
  // The header as a decimal number (leading blanks and a sign allowed,
  // digits up to the first other character); 0 when absent or no number.
  int64_t getPropertyInt(const std::string& name) const;
  // The time a report stands for: _opertime_, or now when it is empty; a
  // text that is no number counts as 0.
  int64_t operTime() const;

  // The server the request came from: the name and type its link gave in
  // its edge login ("" before it).
  std::string requestServerName() const;
  std::string requestServerType() const;
  // True when the request's link passed the edge login.
  bool fromVerifiedLink() const;

  // Starts the reply to the request: its command and sequence, flag 0.
  void startReply();
  // Sends the reply on the request's link; nothing without one.
  void sendReply();
};

// ---- frames the status server originates -----------------------------------
// A frame of the command with flag 0 and the next sequence.
WexNetIO::ResponseBufferPtr newFrame(uint16_t command);
// Sets a header under its lower-cased name.
void setHeader(WexNetIO::ResponseBuffer& frame, const std::string& name, const std::string& value);
// A copy of a received frame: its command, parameters in order, every
// header and the body, with flag 0 and the next sequence.
WexNetIO::ResponseBufferPtr copyFrame(const WexNetIO::RequestBuffer& received);
// Sends the frame on one link of the named login server; false (nothing
// sent) when that server has no link.
bool sendToLoginServer(const std::string& serverName, const WexNetIO::ResponseBufferPtr& frame);
// The sign-off notice 810 for one session (parameter: the device type) on
// one link of every login server, but the one named skip: a user has at
// most one session per device type in the whole system.
void sendSignOff(const std::string& userId, const std::string& tenantId,
                 const std::string& deviceType, const std::string& skip = std::string());

}  // namespace VOStatusServer
}  // namespace TorvikServer
