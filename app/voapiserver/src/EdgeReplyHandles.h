// The handlers of frames on the links the API server opened to the backend
// servers: the replies to the calls the gateway forwarded, each turned into
// the gateway's reply document and sent to the HTTP connection that waits
// for it; the keep-alive answer; and the answer to a call that no backend
// answered in time.
#pragma once

#include <cstdint>
#include <string>

#include "common/HandlerCommon.h"
#include "wexnetio/EdgeRequest.h"

namespace TorvikServer {
namespace VoApiServer {

// The keep-alive (113): answered with the command, a fresh sequence of the
// counter (not the request's), flag 0 and no parameters.
class CCLHandler : public WexCommon::HandlerCommon {
 public:
  // The code as the only parameter, flag 1, a fresh sequence.
  void sendErrorReply(int code) override;
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

// The part every reply handle shares: the reply takes its request out of
// the edge-request table (a reply that takes nothing, a second one or a
// late one, is dropped), the waiting connection leaves the registry with
// it, and the document goes out as "HTTP/1.1" 200.
class EdgeReplyHandle : public WexCommon::HandlerCommon {
 public:
  // The request's command, the code as the only parameter, flag 1,
  // sequence 0, on the link the reply came on.
  void sendErrorReply(int code) override;
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  virtual std::string document() const = 0;
  // The first positional parameter, or "".
  std::string firstParam() const;
  // The first parameter's leading digits as a number (0 when none).
  int64_t firstParamNumber() const;
  int flag() const;
};

// 601, 605, 419: the message id when the reply is not an error.
class EdgeSendMsgHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// 121 and 122: the reply's parameters, headers and body.
class EdgeGetOnlineUserInfoHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};
class EdgeGetOnlineUserInfoCountHandle : public EdgeGetOnlineUserInfoHandle {};
class EdgeGetOnlineUserInfoNextHandle : public EdgeGetOnlineUserInfoHandle {};

// 1221: the verification result, 2 when there is none.
class EdgeVerifyTokenHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// The organisation server's cache changes (and 209, 507): 0 for a plain
// reply, the code of an error reply. Codes whose plain reply carries the
// change's outcome first report a failed change (220) as 220.
class EdgeUpdateOrgCacheHandle : public EdgeReplyHandle {
 public:
  static bool answersOutcomeFirst(uint16_t command);

 protected:
  std::string document() const override;
};

// 1040 of the group server: 0 for a plain reply, the code of an error reply.
class EdgeUpdateGroupCacheHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// 944, 945 of the watchdog: the service's code, address, port and state.
class EdgeWatchDogServiceHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// 1056, 1057: result 0.
class EdgeAddUpdateDelAddinCacheHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// 1222: the push server's status and description.
class EdgePushDefaultHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// 772 (the users' states, inflated when the status server compressed them,
// in a CDATA section), 774 and 776 (the status header).
class EdgeStatusDefaultHandle : public EdgeReplyHandle {
 protected:
  std::string document() const override;
};

// A forwarded call that no backend answered in time: HTTP 929 with an empty
// body to the connection that waits for it. The network library calls it
// under its request table's lock, so it only queues the answer.
class EdgeRequestTimeOutHandle : public WexCommon::HandlerCommon {
 public:
  void HandleMessage(const WexNetIO::EdgeRequestPtr& request);
};

void edgeRequestTimeOutCallback(const WexNetIO::EdgeRequestPtr& request);

}  // namespace VoApiServer
}  // namespace TorvikServer
