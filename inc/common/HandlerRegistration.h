// The registration of a server's command table with the network library:
// each code's handler class, open to every connection, behind the edge
// login, or served only to verified links of given server types. Every
// registration is tried; ok() tells whether all of them took.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "common/HandlerCommon.h"
#include "wexnetio/Callbacks.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexCommon {

// A handler object on the stack for one request. An exception that escapes
// it is logged and answered in the handler's own error form (501), and the
// server goes on serving.
template <typename Handler>
void invokeHandler(const WexNetIO::RequestBufferPtr& request) {
  Handler handler;
  try {
    handler.HandleMessage(request);
  } catch (const std::exception& e) {
    handler.answerFailure(request, e.what());
  } catch (...) {
    handler.answerFailure(request, "unknown");
  }
}

// The answer of the handler class to a request the handler threads could
// not take: its own error form with 501, nothing served.
template <typename Handler>
void refuseUnserved(const WexNetIO::RequestBufferPtr& request) {
  Handler handler;
  handler.answerUnserved(request);
}

class HandlerRegistration {
 public:
  template <typename Handler>
  void open(uint16_t command, WexNetIO::HandlerType type = WexNetIO::kHandlerTypePassive) {
    add(command, invokeHandler<Handler>, refuseUnserved<Handler>, type);
  }
  // Served after the connection's edge login, whatever its server type.
  template <typename Handler>
  void afterEdgeLogin(uint16_t command) {
    add(command, behindEdgeLogin(invokeHandler<Handler>), behindEdgeLogin(refuseUnserved<Handler>),
        WexNetIO::kHandlerTypePassive);
  }
  template <typename Handler>
  void from(uint16_t command, const std::set<std::string>& serverTypes) {
    add(command, behindPeerOfType(invokeHandler<Handler>, serverTypes),
        behindPeerOfType(refuseUnserved<Handler>, serverTypes), WexNetIO::kHandlerTypePassive);
  }
  bool ok() const { return ok_; }

 private:
  void add(uint16_t command, const WexNetIO::RequestHandler& entry, const WexNetIO::RequestHandler& refusal,
           WexNetIO::HandlerType type) {
    ok_ = WexNetIO::NetIO::instance().InitHandler(command, entry, type, WexNetIO::kHandlerDefault, refusal) && ok_;
  }
  bool ok_ = true;
};

}  // namespace WexCommon
}  // namespace TorvikServer
