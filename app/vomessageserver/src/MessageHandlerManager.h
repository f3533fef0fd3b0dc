// The message server's command table: which handler class serves each
// command on the connections the server accepted (type 0) and on the edge
// links it opened itself (type 1), behind which check. Registered once at
// start-up, before the listener opens.
#pragma once

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

// Builds the handler of the class on the stack for one request and runs it.
template <typename Handler>
void invokeHandler(const WexNetIO::RequestBufferPtr& request) {
  Handler handler;
  handler.HandleMessage(request);
}

// Registers the whole table; false when any registration failed (a code
// registered twice on one type), and the server then opens no listener.
bool registerHandlers();

}  // namespace VOMessageServer
}  // namespace TorvikServer
