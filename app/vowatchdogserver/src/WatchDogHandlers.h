// The watchdog's commands on the connections it accepts: keep-alive (113),
// a client login (8), another server's link login (16), and, on links of
// the API server (type "10") only, the status (944) and the start or stop
// (945) of one of the suite's services named by the header voservercode.
#pragma once

#include <cstdint>
#include <string>

#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VoWatchDogServer {

// The server type allowed to send 944 and 945.
constexpr const char* kApiServerType = "10";

class WatchDogHandler : public WexCommon::HandlerCommon {
 protected:
  // The error form of 113, 8, 944 and 945: the request's command and
  // sequence, the code as the only parameter, and the request's _ssid_,
  // _userid_ and _platform_ echoed.
  void sendHeaderErrorReply(int code);
  // A header read as a decimal number; 0 when missing or not a number.
  int64_t getPropertyInt(const std::string& name) const;
  // 302 before the API server's edge login, 912 on a link of another type
  // (in the form above); false when refused.
  bool passApiServerCheck();
};

class HACCheckClientLiveHandler : public WatchDogHandler {
 public:
  void sendErrorReply(int code) override { sendHeaderErrorReply(code); }
  void Handle(WexNetIO::RequestBufferPtr request) override;
};

class LoginHandler : public WatchDogHandler {
 public:
  void sendErrorReply(int code) override { sendHeaderErrorReply(code); }
  void Handle(WexNetIO::RequestBufferPtr request) override;
};

// Parameters: the peer's server name, its server type, its link id and the
// keyed digest of name and link id. A link id that another open connection
// holds is refused: nobody takes over a link that is not theirs.
class HACLoginHandler : public WatchDogHandler {
 public:
  // The request's command, the code, error flag 1, sequence 0.
  void sendErrorReply(int code) override;
  void Handle(WexNetIO::RequestBufferPtr request) override;
};

class WatchServiceStatusHandler : public WatchDogHandler {
 public:
  void sendErrorReply(int code) override { sendHeaderErrorReply(code); }
  void Handle(WexNetIO::RequestBufferPtr request) override;
};

class StartOrStopServiceHandler : public WatchDogHandler {
 public:
  void sendErrorReply(int code) override { sendHeaderErrorReply(code); }
  void Handle(WexNetIO::RequestBufferPtr request) override;

  // "1" started (or running), "2" stopped, "0" not installed or not one of
  // the eleven, "" for a status that is neither "1" nor "0". The command's
  // intent is remembered before the start or stop is tried, whatever its
  // outcome.
  static std::string StartOrStopService(const std::string& serviceName,
                                        const std::string& status);
};

class HandlerManager {
 public:
  static HandlerManager& instance();
  // Registers 113, 8, 16, 944 and 945 for accepted connections; every
  // registration is tried, true only when all five succeeded.
  bool RegisterHandlers();

 private:
  HandlerManager() = default;
};

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
