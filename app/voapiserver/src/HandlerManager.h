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

  // The entry of a text-protocol handler class.
  template <typename T>
  static void HandleText(const WexNetIO4::RequestBufferPtr& request) {
    T handler;
    handler.handleMessage(request);
  }

 private:
  HandlerManager() = default;
};

}  // namespace VoApiServer
}  // namespace TorvikServer
