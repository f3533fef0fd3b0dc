/*
 * Opens listening sockets on the loopback address and accepts links from them. The descriptors are
 * plain ints that the caller owns and must close.
 */
#include "net/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/TempDir.h"

namespace wextest {

namespace {

int listenOnce(uint16_t& port, const std::string& who) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(who + ": socket failed");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    throw std::runtime_error(who + ": cannot listen on port " + std::to_string(port));
  }
  // After binding to port 0 the kernel has picked the number; reading it back gives the caller the
  // real one.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

int listenOnLoopback(uint16_t& port, const std::string& who) {
  if (port != 0) return listenOnce(port, who);
  // Any port: not one that another test picked for a server not yet bound.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The socket is already listening when its port is claimed, so no other process can take the
    // number in between. A port claimed elsewhere is closed and another is tried, at most 100
    // times.
    uint16_t any = 0;
    const int fd = listenOnce(any, who);
    if (claimPort(any)) {
      port = any;
      return fd;
    }
    ::close(fd);
  }
  throw std::runtime_error(who + ": every free port is claimed");
}

int acceptLink(int listenFd) {
  for (;;) {
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // ECONNABORTED means that one peer gave up before it was accepted; the listener itself still
      // works, so the wait goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
}

}  // namespace wextest
