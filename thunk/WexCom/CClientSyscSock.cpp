/*
 * Holds one TCP connection and moves whole commands and replies across it. Resolve stores an
 * address, Connect opens a socket to it, and SendCommand and ReceiveCommand then trade messages on
 * that socket; a later Connect can reuse the stored address. SendCommand has the command fill one
 * buffer again and again until it reports completion, while ReceiveCommand feeds received bytes to
 * the reply's parser. Bytes past the end of a reply stay in leftover_ and are parsed first by the
 * next receive, so Close drops them with the connection. No lock guards this state.
 */
#include "CClientSyscSock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "CBaseFun.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"
#include "CXDTPBaseHandle.h"
#include "WexComSettings.h"

namespace TorvikServer {
namespace WexCom {

namespace {

constexpr const char* kLogFile = "C:\\Fileback.slg";

void log(const std::string& text) { CBaseFun::WriteLog(text, kLogFile); }

// Blocks SIGPIPE for the calling thread while it lives; a SIGPIPE raised
// meanwhile is taken off the thread, so a broken link during sendfile(2)
// neither kills the process nor reaches it later.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE already pending was not raised under this guard and must still arrive, so the
    // destructor takes one off only when none was waiting here.
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        // A zero time-out takes the signal without waiting. This must come before the old mask
        // returns, or the signal could be delivered at that moment.
        const timespec none{0, 0};
        sigtimedwait(&pipe_, nullptr, &none);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

int CClientSyscSock::Resolve(const std::string& host, int port) {
  // Cleared first, so after a failed lookup Connect refuses instead of using the previous host.
  resolved_ = false;
  if (host.empty() || port <= 0 || port > 65535) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return 0;
  bool ok = false;
  if (found->ai_family == AF_INET && found->ai_addrlen == sizeof(sockaddr_in)) {
    std::memcpy(&address_, found->ai_addr, sizeof(sockaddr_in));
    // getaddrinfo got no service name, so the port is filled in here, in network byte order.
    address_.sin_port = htons(static_cast<uint16_t>(port));
    ok = true;
  }
  ::freeaddrinfo(found);
  resolved_ = ok;
  return ok ? 1 : 0;
}

int CClientSyscSock::Connect() {
  Close();
  if (!resolved_) return 0;
  // Non-blocking only while connecting, so that poll(2) can bound the wait.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    log("Connect SocketError" + std::to_string(errno));
    return 0;
  }
  const Timeouts limits = timeouts();
  int rc = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd_, POLLOUT, 0};
    // A limit of zero or less, or of INT32_MAX and above, becomes -1, which waits without end.
    const int timeout = limits.connectMs > 0 && limits.connectMs < INT32_MAX
                            ? static_cast<int>(limits.connectMs)
                            : -1;
    do {
      rc = ::poll(&p, 1, timeout);
    } while (rc < 0 && errno == EINTR);
    int error = rc == 0 ? ETIMEDOUT : errno;
    if (rc > 0) {
      // poll reports a refused connection as ready too, so readiness alone proves nothing and
      // SO_ERROR gives the real outcome.
      socklen_t len = sizeof error;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    }
    rc = error == 0 ? 0 : -1;
    // The log line below reads errno, which may still be EINPROGRESS.
    errno = error;
  }
  if (rc != 0) {
    log("Connect SocketError" + std::to_string(errno));
    return 0;
  }
  // The I/O time-outs set below act on blocking calls, so the socket goes back to blocking.
  const int flags = ::fcntl(fd_, F_GETFL);
  ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (limits.ioMs > 0) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limits.ioMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limits.ioMs % 1000 * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  return 1;
}

void CClientSyscSock::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  leftover_.reset();
}

bool CClientSyscSock::SendBytes(const char* data, std::size_t count, bool more) {
  if (fd_ < 0) return false;
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::send(fd_, data + done, count - done, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a broken link, or the I/O time-out
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool CClientSyscSock::SendFile(int fileFd, uint64_t count) {
  if (fd_ < 0 || fileFd < 0) return false;
  SigpipeGuard guard;
  while (count > 0) {
    const std::size_t piece = count > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(count);
    // With no offset pointer the file's own position moves, so each round continues where the last
    // stopped.
    const ssize_t n = ::sendfile(fd_, fileFd, nullptr, piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // 0: the file ended before its size
    count -= static_cast<uint64_t>(n);
  }
  return true;
}

bool CClientSyscSock::SendCommand(CXDTPResponse& command) {
  if (fd_ < 0) return false;
  const bool sendCheck = command.GetPropertyInt("SendCheck") == 1;
  AtRef<CAtBuffer> buffer = AtRef<CAtBuffer>::adopt(CMyXDTPFun::AllocateBuffer(kTransferBytes));
  for (int counter = 0;; ++counter) {
    buffer->SetLength(0);
    const int state = command.OnWriteSendBuffer(*buffer);
    if (state == CXDTPResponse::kFailed) {
      log("OnWriteSendBuffer");
      return false;
    }
    // A round that adds nothing would never end.
    if (buffer->GetLength() == 0 && state != CXDTPResponse::kComplete) return false;
    // The pieces of one command leave back to back; the last one, and a
    // first one whose answer is awaited, are pushed out at once.
    const bool more = state != CXDTPResponse::kComplete && !(counter == 0 && sendCheck);
    if (!SendBytes(buffer->GetData(), buffer->GetLength(), more)) {
      log("SendCommand");
      return false;
    }
    // This answer is consumed here, after the first piece even if that was the whole command, so
    // the caller's next receive gets the reply that follows it.
    if (counter == 0 && sendCheck) {
      CXDTPRequest check;
      if (!ReceiveCommand(check)) {
        log("ReceiveCommand");
        return false;
      }
      if (check.GetCmdWord() == "ERR") {
        log(std::to_string(check.GetParamInt(1)));
        return false;
      }
    }
    if (state == CXDTPResponse::kComplete) return true;
  }
}

int CClientSyscSock::ReceiveCommand(CXDTPRequest& reply) {
  reply.SetBodySink(owner_);
  if (fd_ < 0) {
    reply.SetState(CXDTPRequest::kFailed);
    return 0;
  }
  AtRef<CAtBuffer> pending = std::move(leftover_);
  AtRef<CAtBuffer> receive;
  while (reply.GetState() != CXDTPRequest::kComplete) {
    CAtBuffer* current = pending.get();
    if (!current) {
      if (!receive) receive = AtRef<CAtBuffer>::adopt(CMyXDTPFun::AllocateBuffer(kTransferBytes));
      current = receive.get();
      const ssize_t n = ::recv(fd_, current->GetData(), current->GetCapacity(), 0);
      if (n < 0 && errno == EINTR) continue;
      // An expired I/O time-out also ends here, as recv(2) then returns -1.
      if (n < 0) {
        reply.SetState(CXDTPRequest::kFailed);
        return 0;
      }
      if (n == 0) {
        // A closed link may be the proper end of a reply; its state after the notice decides.
        reply.OnPeerClosed();
        return reply.GetState() == CXDTPRequest::kComplete ? 1 : 0;
      }
      current->SetLength(static_cast<std::size_t>(n));
    }
    AtRef<CAtBuffer> rest = reply.ParseCommand(*current);
    // Once parsed, the leftover is let go, so the next round reads from the socket.
    pending.reset();
    if (reply.GetState() == CXDTPRequest::kFailed) return 0;
    if (reply.GetState() == CXDTPRequest::kComplete) leftover_ = std::move(rest);
  }
  return 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
