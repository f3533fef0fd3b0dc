// The listening side of the test support's stand-in servers: a TCP
// listener on 127.0.0.1 and the accepting of its links.
#pragma once

#include <cstdint>
#include <string>

namespace wextest {

// Listens on 127.0.0.1:port (0: an ephemeral port, written back); throws
// std::runtime_error naming who when it cannot.
int listenOnLoopback(uint16_t& port, const std::string& who);
// The next link, with Nagle off; -1 once the listener is shut down.
int acceptLink(int listenFd);

}  // namespace wextest
