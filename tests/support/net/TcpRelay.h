// A TCP relay on 127.0.0.1 in front of a server (MariaDB) that a test can
// make fail as a network does: hold (a black hole: connections stay open,
// no byte passes either way until resume), or cut a connection right after
// a given text has passed to the server. Both can be kept to the
// connections whose client side sent a given text (a database name in the
// handshake), so one tenant's database can hang while others flow.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wextest {

class TcpRelay {
 public:
  TcpRelay(std::string host, uint16_t port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  // Hold and cut only connections whose client has sent the text (empty:
  // all connections).
  void only(const std::string& text);
  void hold();
  void resume();
  // The next times client chunks that contain the text are forwarded, and
  // then both sides of their connections closed.
  void cutAfter(const std::string& text, std::size_t times = 1);
  std::size_t cuts() const { return cuts_; }
  // The next client chunk that contains the text ends its client side at
  // once and waits in the relay, its server side still open, until
  // deliverLate: a COMMIT that reaches the database after its client lost
  // the connection, as behind a network that lost the link. deliverLate
  // sends it on and returns once the relay has taken the server's answer
  // (or its close) and closed that side too; false when that did not come
  // within the limit.
  void lateAfter(const std::string& text);
  bool deliverLate(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  // The next client chunk that contains the text, on a connection whose
  // client sent after in an earlier chunk (since this call), runs hook
  // before it is passed on: a server setting switched just before a given
  // statement (a COMMIT) reaches the server.
  void beforeForward(const std::string& text, const std::string& after, std::function<void()> hook);
  // Connections affected by hold and cut that are open now.
  std::size_t heldConnections() const;

 private:
  struct Link;
  void acceptLoop();
  void pump(const std::shared_ptr<Link>& link);
  bool affects(const Link& link) const;
  // The late chunk's road (see lateAfter); true when it took the chunk.
  bool deliverLater(Link& link, const std::string& chunk);

  std::string host_;
  uint16_t target_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  std::string only_, cutText_, lateText_;
  std::string hookText_, hookAfter_;
  std::function<void()> hook_;
  std::condition_variable lateChanged_;
  bool lateReleased_ = false, lateClosed_ = false;
  std::size_t cutsLeft_ = 0;
  std::atomic<std::size_t> cuts_{0};
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace wextest
