// The listener: accepts connections for the process's life and hands each
// to the link an owner prepared for it. What kind of connection a link
// belongs to (binary frames, text commands) is the owner's business; the
// accept loop is the same for all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace TorvikServer {
namespace WexNetIO {

class StreamLink;

class TcpAcceptor : public std::enable_shared_from_this<TcpAcceptor> {
 public:
  // One connection waiting for its accept: the link whose socket takes it,
  // what keeps the link's owner alive meanwhile, and what runs once it is
  // accepted (before its first read).
  struct Prepared {
    std::shared_ptr<void> holder;
    StreamLink* link = nullptr;
    std::function<void()> accepted;
  };
  // Makes the next connection; each is made on the I/O service it will run on.
  using Prepare = std::function<Prepared()>;

  // Opens, binds (IPv4 any address, address reuse on) and listens with the
  // system's backlog; throws boost::system::system_error naming the step
  // ("open", "set_option", "bind", "listen").
  TcpAcceptor(boost::asio::io_context& ioService, uint16_t port, Prepare prepare);
  // Prepares the first connection and starts accepting.
  void start();
  // Stops accepting; the pending accept finishes with an error.
  void close();
  // The bound port (the system's choice when opened on port 0).
  uint16_t port() const { return port_; }

 private:
  void prepareAccept();
  void handleAccept(const boost::system::error_code& error, const Prepared& prepared);

  boost::asio::io_context& io_;
  // The listener's I/O service has several threads: accept completions,
  // retries and close() must not touch the acceptor at the same time (a
  // close racing an accept could even hand a reused descriptor to the old
  // acceptor).
  boost::asio::io_context::strand strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer retryTimer_;
  const Prepare prepare_;
  uint16_t port_ = 0;
  int failures_ = 0;  // consecutive failed accepts
};

}  // namespace WexNetIO
}  // namespace TorvikServer
