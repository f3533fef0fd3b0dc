/*
 * An acceptor thread pairs each client it accepts with a new connection to the target, and a pump
 * thread per pair copies chunks between the two sockets. A test sets up faults from its own
 * thread; the pumps look them up under mutex_ for each client chunk, so a change applies to
 * connections already open. Texts are matched within one received chunk, and only in the direction
 * from client to server. The destructor stops the acceptor first and then the pumps, so no
 * connection can appear while it cleans up.
 */
#include "net/TcpRelay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "net/LoopbackListener.h"

namespace wextest {

// One client and server pair, shared by links_ and its pump thread. Whoever closes the sockets
// clears open under mutex_, so code that sees open set under that lock may still use both
// descriptors.
struct TcpRelay::Link {
  int client = -1;
  int server = -1;
  std::atomic<bool> tagged{false};
  std::atomic<bool> open{true};
  bool sentAfter = false;  // the hook's after text, since it was set
};

namespace {

// Returns -1 on any failure, with the socket already closed. The host must be an IPv4 address in
// digits or "localhost"; no other name is resolved.
int connectTo(const std::string& host, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Small chunks go out at once instead of waiting to be joined with later ones.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool sendAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the chunk, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here rather than a SIGPIPE that ends the process.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(std::string host, uint16_t port) : host_(std::move(host)), target_(port) {
  listenFd_ = listenOnLoopback(port_, "TcpRelay");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  {
    // A pump in deliverLater checks stopping_ under this mutex. Taking it here means that pump is
    // either already waiting or has yet to check, so the wake-up is not lost.
    std::lock_guard<std::mutex> hold(mutex_);
    lateChanged_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& l : links_) {
      if (!l->open) continue;
      ::shutdown(l->client, SHUT_RDWR);
      ::shutdown(l->server, SHUT_RDWR);
    }
    // The threads are joined after the lock is released, because a pump needs mutex_ to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
  ::close(listenFd_);
}

void TcpRelay::only(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  only_ = text;
}

void TcpRelay::hold() { held_ = true; }
void TcpRelay::resume() { held_ = false; }

void TcpRelay::cutAfter(const std::string& text, std::size_t times) {
  std::lock_guard<std::mutex> hold(mutex_);
  cutText_ = text;
  cutsLeft_ = times;
}

void TcpRelay::lateAfter(const std::string& text) {
  std::lock_guard<std::mutex> hold(mutex_);
  lateText_ = text;
  lateReleased_ = lateClosed_ = false;
}

// The release stays in force when no chunk has been caught yet: one that arrives within the limit
// is then passed on without waiting.
bool TcpRelay::deliverLate(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> hold(mutex_);
  lateReleased_ = true;
  lateChanged_.notify_all();
  return lateChanged_.wait_for(hold, limit, [&] { return lateClosed_; });
}

void TcpRelay::beforeForward(const std::string& text, const std::string& after, std::function<void()> hook) {
  std::lock_guard<std::mutex> hold(mutex_);
  hookText_ = text;
  hookAfter_ = after;
  hook_ = std::move(hook);
  for (const auto& l : links_) l->sentAfter = false;
}

std::size_t TcpRelay::heldConnections() const {
  std::lock_guard<std::mutex> hold(mutex_);
  std::size_t n = 0;
  for (const auto& l : links_)
    if (l->open && affects(*l)) ++n;
  return n;
}

// Reads only_, so the caller must hold mutex_.
bool TcpRelay::affects(const Link& link) const { return only_.empty() || link.tagged; }

void TcpRelay::acceptLoop() {
  for (;;) {
    const int client = acceptLink(listenFd_);
    if (client < 0 || stopping_) {
      if (client >= 0) ::close(client);
      return;
    }
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = connectTo(host_, target_);
    if (link->server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> hold(mutex_);
    links_.push_back(link);
    threads_.emplace_back([this, link] { pump(link); });
  }
}

bool TcpRelay::deliverLater(Link& link, const std::string& chunk) {
  std::unique_lock<std::mutex> hold(mutex_);
  if (lateText_.empty() || !affects(link) || chunk.find(lateText_) == std::string::npos) return false;
  // Clearing the text makes this a single catch; later chunks with the same text pass normally.
  lateText_.clear();
  link.open = false;
  ::shutdown(link.client, SHUT_RDWR);
  ::close(link.client);
  lateChanged_.wait(hold, [&] { return lateReleased_ || stopping_; });
  hold.unlock();
  sendAll(link.server, chunk.data(), chunk.size());
  // The server answers or closes; either way the chunk was taken or refused.
  char sink[4096];
  // Reading goes on until the server closes or is silent for 2000 ms. If it answers after 5 ms and
  // stays connected, deliverLate returns true only after about two seconds, and a shorter limit
  // gives false.
  pollfd p{link.server, POLLIN, 0};
  while (::poll(&p, 1, 2000) > 0 && ::recv(link.server, sink, sizeof sink, 0) > 0) {
  }
  ::shutdown(link.server, SHUT_RDWR);
  ::close(link.server);
  hold.lock();
  lateClosed_ = true;
  lateChanged_.notify_all();
  return true;
}

void TcpRelay::pump(const std::shared_ptr<Link>& link) {
  char buffer[65536];
  for (;;) {
    if (stopping_) break;
    bool affected;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      affected = affects(*link);
    }
    if (held_ && affected) {
      // Nothing is read: the bytes wait in the sockets, as behind a
      // partition.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // The 20 ms limit lets an idle connection notice stopping_ and held_.
    pollfd p[2] = {{link->client, POLLIN, 0}, {link->server, POLLIN, 0}};
    if (::poll(p, 2, 20) < 0) break;
    bool ended = false, cut = false;
    for (int i = 0; i < 2 && !ended; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        ended = true;
        break;
      }
      const std::string chunk(buffer, static_cast<std::size_t>(n));
      // deliverLater has closed both sockets itself, so the closing code at the end must be
      // skipped.
      if (i == 0 && deliverLater(*link, chunk)) return;
      std::function<void()> hook;
      if (i == 0) {
        std::lock_guard<std::mutex> hold(mutex_);
        // Tested before sentAfter is set below, so a chunk that holds both texts does not set off
        // the hook by itself. The swap empties hook_, which makes it run once.
        if (hook_ && link->sentAfter && chunk.find(hookText_) != std::string::npos) hook.swap(hook_);
        if (hook_ && chunk.find(hookAfter_) != std::string::npos) link->sentAfter = true;
        // Tagging comes before the cut test, so the chunk that first carries the only_ text can
        // itself be cut.
        if (!only_.empty() && chunk.find(only_) != std::string::npos) link->tagged = true;
        if (cutsLeft_ > 0 && affects(*link) && chunk.find(cutText_) != std::string::npos) {
          --cutsLeft_;
          cut = true;
        }
      }
      // Runs without mutex_, so the hook may call the relay's own methods.
      if (hook) hook();
      if (!sendAll(i == 0 ? link->server : link->client, buffer, static_cast<std::size_t>(n))) ended = true;
    }
    if (cut) ++cuts_;
    if (ended || cut) break;
  }
  std::lock_guard<std::mutex> hold(mutex_);
  link->open = false;
  ::shutdown(link->client, SHUT_RDWR);
  ::shutdown(link->server, SHUT_RDWR);
  ::close(link->client);
  ::close(link->server);
}

}  // namespace wextest
