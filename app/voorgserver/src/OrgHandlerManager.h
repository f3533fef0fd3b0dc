// The organisation server's command table: which code reaches which
// handler class, and who may send it. Client commands come from login
// servers (type "2"), which forward them with the user's identity; the
// cache-change commands from the API server ("10"); 16 and 113 are served
// to anyone, hello after the edge login. Others get 912, a connection
// without the edge login 302.
#pragma once

namespace TorvikServer {
namespace VOOrgServer {

// False when a code could not be registered (the start then fails).
bool RegisterHandlers();

}  // namespace VOOrgServer
}  // namespace TorvikServer
