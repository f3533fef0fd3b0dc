/*
 * Speaks the frame protocol from the client side over one blocking TCP socket. Outgoing frames
 * pass through serializeFrame to sendRaw; incoming bytes gather in buffer_ through fill, from
 * which readRaw cuts whole frames for read to parse. Both directions use the same choice of key,
 * so a change of key applies to the sends and reads that follow it. KeepingClient puts a queue in
 * front of read, so frames of other commands are set aside and not lost. Nothing here takes a
 * lock, so one client belongs to one thread at a time.
 */
#include "net/FrameClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <algorithm>
#include <stdexcept>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

namespace wextest {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

ResponseBuffer makeFrame(uint16_t command, std::vector<std::string> params,
                         std::map<std::string, std::string> headers, std::string body,
                         uint8_t cipher, uint32_t sequence) {
  ResponseBuffer frame;
  frame.command_ = command;
  frame.sequence_ = sequence;
  frame.cipher_ = cipher;
  frame.params_ = std::move(params);
  frame.headers_ = std::move(headers);
  // Set before the body is moved away on the next line, and replaces a "content-length" the caller
  // passed along with a non-empty body.
  if (!body.empty()) frame.headers_["content-length"] = std::to_string(body.size());
  frame.content_ = std::move(body);
  return frame;
}

std::string serializeFrame(const ResponseBuffer& frame, const std::string* messageKey) {
  ResponseSerializer serializer(Utils::instance());
  return serializer.serialize(frame, messageKey);
}

FrameClient::FrameClient(uint16_t port, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("FrameClient: cannot resolve " + host);
  // A name may resolve to several addresses, IPv6 and IPv4 alike; the first that accepts the
  // connection wins, and fd_ stays -1 when none does.
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(found);
  if (fd_ < 0)
    throw std::runtime_error("FrameClient: cannot connect to " + host + ":" + service + ": " +
                             std::strerror(errno));
  // With Nagle's algorithm off, a small frame leaves at once and does not wait for the
  // acknowledgement of an earlier one.
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

FrameClient::~FrameClient() { close(); }

void FrameClient::setMessageKey(const std::string& key) {
  key_ = key;
  ownKey_ = true;
}

// key_ keeps its value but is no longer consulted; ownKey_ alone decides for send and read.
void FrameClient::useProcessMessageKey() { ownKey_ = false; }

void FrameClient::send(const ResponseBuffer& frame) {
  sendRaw(serializeFrame(frame, ownKey_ ? &key_ : nullptr));
}

void FrameClient::sendRaw(const std::string& bytes) {
  if (fd_ < 0) throw std::runtime_error("FrameClient: not connected");
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed link into an EPIPE error, and so an exception; a
    // SIGPIPE would by default end the whole test program. A send may also take only part of the
    // bytes, so done marks where the next one goes on.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("FrameClient: send failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

// Bytes that arrived before a time-out stay in buffer_, so a later call carries on from them. The
// deadline is a fixed point in time: interrupted calls and pacing sleeps use it up and do not
// extend it.
bool FrameClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
  while (buffer_.size() < n) {
    if (fd_ < 0 || peerClosed_) return false;
    auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as a time-out.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[65536];
    std::size_t want = sizeof chunk;
    if (bytesPerSecond_ > 0) {
      // No more than the pace allows by now, in pieces of at least 4 KiB.
      using namespace std::chrono;
      const double elapsed = duration<double>(steady_clock::now() - pacedFrom_).count();
      // The allowance is what the pace permits since readSlowly minus what was already read. At
      // 40960 bytes per second, 0.05 s after the start with nothing read, it is 2048; the sleep is
      // then (4096 - 2048) / 40960 = 0.05 s, after which the loop computes everything anew.
      const double allowed = elapsed * static_cast<double>(bytesPerSecond_) - static_cast<double>(pacedBytes_);
      if (allowed < 4096) {
        std::this_thread::sleep_for(duration<double>((4096 - allowed) / static_cast<double>(bytesPerSecond_)));
        continue;
      }
      want = std::min(want, static_cast<std::size_t>(allowed));
    }
    ssize_t got = ::recv(fd_, chunk, want, 0);
    if (got < 0 && errno == EINTR) continue;
    // An orderly close (0) and a receive error both count as the peer being gone; the flag is
    // never reset, so later fills fail at once unless buffer_ already holds enough.
    if (got <= 0) {
      peerClosed_ = true;
      return false;
    }
    pacedBytes_ += static_cast<uint64_t>(got);
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

void FrameClient::readSlowly(int receiveBuffer, uint64_t bytesPerSecond) {
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // A pace of 0 turns the pacing off again. The count and the start time restart together, since
  // fill works out its allowance from both.
  bytesPerSecond_ = bytesPerSecond;
  pacedBytes_ = 0;
  pacedFrom_ = std::chrono::steady_clock::now();
}

bool FrameClient::readRaw(std::string& frame, Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first four bytes must be there before the length can be looked at.
  if (!fill(4, deadline)) return false;
  const uint32_t length = FrameHeader::peekLength(buffer_.data());
  if (length < 4) {  // a broken stream: hand back what there is
    frame.swap(buffer_);
    buffer_.clear();
    return true;
  }
  // The length counts the whole frame, those four bytes included. With 50 bytes buffered and a
  // length of 36, the first 36 are handed out and 14 stay for the next call; on a time-out nothing
  // is removed.
  if (!fill(length, deadline)) return false;
  frame = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return true;
}

RequestBufferPtr FrameClient::read(Millis timeout) {
  std::string frame;
  if (!readRaw(frame, timeout)) return nullptr;
  ParseRequestData parser(Utils::instance());
  if (ownKey_)
    parser.parse(frame.data(), frame.size(), key_);
  else
    parser.parse(frame.data(), frame.size());
  RequestBufferPtr request = parser.request();
  // Any state but complete becomes an error, so callers need to tell only two outcomes apart.
  if (request->state_ != kRequestStateComplete) request->state_ = kRequestStateError;
  return request;
}

bool FrameClient::waitClosed(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peerClosed_) {
    // Emptying the buffer first makes fill go to the socket, which is the only way to notice the
    // close. If this side has closed its own descriptor, fill fails without the flag and the
    // answer is false.
    buffer_.clear();
    if (!fill(1, deadline) && !peerClosed_) return false;
  }
  return true;
}

void FrameClient::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

uint16_t FrameClient::localPort() const {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  // 0 stands for "no port" when the socket is closed or its address cannot be read.
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

TorvikServer::WexNetIO::RequestBufferPtr KeepingClient::next(uint16_t command, Millis timeout,
                                                             const Match& match) {
  auto wanted = [&](const TorvikServer::WexNetIO::RequestBufferPtr& r) {
    return r->command_ == command && (!match || match(*r));
  };
  // Kept frames are searched before the clock is looked at, so a match among them is returned even
  // with a time-out of zero.
  for (auto it = held_.begin(); it != held_.end(); ++it) {
    if (!wanted(*it)) continue;
    auto r = *it;
    held_.erase(it);
    return r;
  }
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each read gets only the time that remains, so a stream of unwanted frames cannot prolong the
    // wait.
    const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return nullptr;
    auto r = read(left);
    if (!r) return nullptr;
    if (wanted(r)) return r;
    held_.push_back(std::move(r));
  }
}

}  // namespace wextest
