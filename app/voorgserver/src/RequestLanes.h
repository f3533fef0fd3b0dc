// Which share of the handler threads a request of the organisation server
// waits for. A client's request has its tenant in _ssid_, an administration
// command names it among its parameters. A login names its tenant by name
// only: it waits with that tenant's requests, so one tenant whose password
// check hangs (a directory or web server that never answers) holds only
// its own logins; a name of no known tenant waits with the other requests
// of no tenant. The requests for a code before a login (an SMS code, a
// scan code) wait in a lane of their own whoever sends them: they hang on
// the SMS gateway, which every tenant shares, and must never hold a login.
#pragma once

#include <string>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOOrgServer {

// The partition key of a request; read on the I/O thread that received it,
// so it only looks at the frame and the system data held in memory.
std::string RequestLaneOf(const WexNetIO::RequestBuffer& request);

}  // namespace VOOrgServer
}  // namespace TorvikServer
