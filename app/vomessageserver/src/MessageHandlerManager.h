// The message server's command table: which handler class serves each
// command on the connections the server accepted (type 0) and on the edge
// links it opened itself (type 1), behind which check. Registered once at
// start-up, before the listener opens.
#pragma once

namespace TorvikServer {
namespace VOMessageServer {

// Registers the whole table; false when any registration failed (a code
// registered twice on one type), and the server then opens no listener.
bool registerHandlers();

}  // namespace VOMessageServer
}  // namespace TorvikServer
