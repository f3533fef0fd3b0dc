// The API server's two registration tables, filled once at start-up before
// any listener opens: the frames of the network library (the keep-alive,
// the answer to its edge login and the backends' replies on the links it
// opened) by command code, and the text protocol's requests by name.
#pragma once

#include <cstdint>

#include "wexnetio/Callbacks.h"
#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace VoApiServer {

class HandlerManager {
 public:
  static HandlerManager& instance();

  // Both tables; every registration is tried, true only when all succeeded.
  bool RegisterHandlers();
  bool RegisterEdgeHandlers();
  bool RegisterTextHandlers();

  // The entry of a network-library handler class: the handler is built on
  // the stack for one frame.
  template <typename T>
  static void Handle(const WexNetIO::RequestBufferPtr& request) {
    if (!request) return;
    T handler;
    handler.HandleMessage(request);
  }
  // The entry of a text-protocol handler class.
  template <typename T>
  static void HandleText(const WexNetIO4::RequestBufferPtr& request) {
    T handler;
    handler.handleMessage(request);
  }

 private:
  HandlerManager() = default;
  // One class for each of the codes, on the links this server opened.
  template <typename T>
  bool registerEdgeHandler(std::initializer_list<uint16_t> codes);
};

}  // namespace VoApiServer
}  // namespace TorvikServer
