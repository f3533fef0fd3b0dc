// The login server's command table: which handler class serves each command
// on accepted connections and on the server's own edge links.
#pragma once

#include <cstdint>

#include "common/HandlerRegistration.h"
#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VOLoginServer {

// Registers the whole table once, at start-up; false when any registration
// was refused (the server then does not start listening).
bool registerHandlers();

// One handler object per frame, on the stack: the suite's one entry, which
// answers an exception in the handler's own error form.
using WexCommon::invokeHandler;

}  // namespace VOLoginServer
}  // namespace TorvikServer
