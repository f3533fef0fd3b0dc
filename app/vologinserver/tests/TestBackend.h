// A blocking stand-in for a backend server in the login server's in-process
// tests: it accepts the links the login server opens, answers their edge
// login, and records every other frame, which a test then reads and answers
// on the link it came on.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/FrameClient.h"
#include "wexnetio/ParseRequestData.h"
#include "wexutils/Utils.h"

namespace logintest {

using TorvikServer::WexNetIO::RequestBufferPtr;
using TorvikServer::WexNetIO::ResponseBuffer;

struct Received {
  int link = -1;  // index of the accepted link
  RequestBufferPtr frame;
};

class TestBackend {
 public:
  // refuseLogin: the edge login is answered with error 912.
  explicit TestBackend(std::map<std::string, std::string> loginHeaders = {}, bool refuseLogin = false)
      : loginHeaders_(std::move(loginHeaders)), refuseLogin_(refuseLogin) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~TestBackend() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (int fd : links_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : readers_) t.join();
    for (int fd : links_) ::close(fd);
    ::close(listenFd_);
  }

  uint16_t port() const { return port_; }

  // Number of links whose edge login was answered.
  int verifiedLinks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return verified_;
  }
  bool waitVerified(int n, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return verified_ >= n; });
  }

  // The next recorded frame of the command (others stay recorded).
  Received next(uint16_t command, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return take(command, timeout, nullptr);
  }
  // The same for a frame whose _userid_ is the given one (frames of other
  // tests' users stay recorded).
  Received nextFor(uint16_t command, const std::string& userId,
                   std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return take(command, timeout, &userId);
  }

  // True when no such frame arrives within the time.
  bool none(uint16_t command, std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    return !next(command, wait).frame;
  }
  bool noneFor(uint16_t command, const std::string& userId,
               std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    return !nextFor(command, userId, wait).frame;
  }

  void send(int link, const ResponseBuffer& frame) {
    const std::string bytes = wextest::serializeFrame(frame);
    int fd;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (link < 0 || link >= static_cast<int>(links_.size())) return;
      fd = links_[link];
    }
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  // A reply to a recorded frame: same command and sequence.
  void reply(const Received& to, std::vector<std::string> params = {},
             std::map<std::string, std::string> headers = {}, std::string body = {},
             uint8_t flag = 0) {
    ResponseBuffer r = wextest::makeFrame(to.frame->command_, std::move(params), std::move(headers),
                                          std::move(body), 0, to.frame->sequence_);
    r.flag_ = flag;
    send(to.link, r);
  }

 private:
  Received take(uint16_t command, std::chrono::milliseconds timeout, const std::string* userId) {
    std::unique_lock<std::mutex> lock(mutex_);
    Received out;
    cv_.wait_for(lock, timeout, [&] {
      for (auto it = frames_.begin(); it != frames_.end(); ++it) {
        if (it->frame->command_ != command) continue;
        if (userId) {
          const auto u = it->frame->headers_.find("_userid_");
          if (u == it->frame->headers_.end() || u->second != *userId) continue;
        }
        out = *it;
        frames_.erase(it);
        return true;
      }
      return false;
    });
    return out;
  }

  void acceptLoop() {
    while (!stopping_) {
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int index;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        index = static_cast<int>(links_.size());
        links_.push_back(fd);
      }
      readers_.emplace_back([this, fd, index] { readLoop(fd, index); });
    }
  }

  void readLoop(int fd, int index) {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      while (buffer.size() >= 16) {
        const uint32_t length = (static_cast<uint8_t>(buffer[0]) << 24) | (static_cast<uint8_t>(buffer[1]) << 16) |
                                (static_cast<uint8_t>(buffer[2]) << 8) | static_cast<uint8_t>(buffer[3]);
        if (length < 16 || buffer.size() < length) break;
        TorvikServer::WexNetIO::ParseRequestData parser(TorvikServer::WexUtils::Utils::instance());
        parser.parse(buffer.data(), length);
        buffer.erase(0, length);
        handle(index, parser.request());
      }
    }
  }

  void handle(int index, const RequestBufferPtr& frame) {
    if (frame->command_ == 16) {
      ResponseBuffer r = refuseLogin_
                             ? wextest::makeFrame(16, {"912"}, {}, {}, 0, frame->sequence_)
                             : wextest::makeFrame(16, {"peer", "x", "{link}"}, loginHeaders_, {}, 0,
                                                  frame->sequence_);
      r.flag_ = refuseLogin_ ? 1 : 0;
      send(index, r);
      std::lock_guard<std::mutex> lock(mutex_);
      ++verified_;
      cv_.notify_all();
      return;
    }
    if (frame->command_ == 113) return;
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back({index, frame});
    cv_.notify_all();
  }

  std::map<std::string, std::string> loginHeaders_;
  bool refuseLogin_ = false;
  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> readers_;
  std::mutex mutex_;
  std::mutex writeMutex_;
  std::condition_variable cv_;
  std::vector<int> links_;
  std::deque<Received> frames_;
  int verified_ = 0;
};

}  // namespace logintest
