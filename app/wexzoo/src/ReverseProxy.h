// One single-host reverse proxy: relays a request read from a client
// connection to its target and the target's answer back, headers and body
// streamed as they come, the body bytes untouched (a compressed body stays
// compressed). A target that cannot be reached answers 502.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "ProxyTarget.h"

namespace TorvikServer {
namespace WexZoo {

// The sockets of one client connection, so an idle connection can be cut
// from another thread (a blocked read then returns).
class ConnectionWatch {
 public:
  void touch();
  int64_t idleMillis() const;
  void setClient(int fd);
  void setUpstream(int fd);
  // Shuts both sockets down; later registrations are shut at once.
  void cut();

 private:
  std::mutex mutex_;
  int client_ = -1;
  int upstream_ = -1;
  bool cut_ = false;
  std::atomic<int64_t> lastActive_{0};
};

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Bodies of any size pass through (boost::none as a limit misreads a
// Content-Length in this version of the parser).
constexpr std::uint64_t kNoBodyLimit = ~std::uint64_t(0);

class ReverseProxy {
 public:
  // tls: the client context for an https target (may be null for http).
  // The sockets it opens belong to io, which runs no work: they are used
  // with blocking calls on the connection's own thread.
  ReverseProxy(boost::asio::io_context& io, ProxyTarget target, std::shared_ptr<boost::asio::ssl::context> tls);

  const ProxyTarget& target() const { return target_; }

  // Relays the request whose header the parser has read from the client;
  // the rest of its body is read through buffer. False when the client
  // connection cannot carry another request.
  bool Serve(boost::asio::ip::tcp::socket& client, boost::beast::flat_buffer& buffer, RequestParser& request,
             const std::string& clientAddress, ConnectionWatch& watch);

 private:
  boost::asio::io_context& io_;
  ProxyTarget target_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Writes a bodiless answer of the status that closes the connection.
void WriteStatus(boost::asio::ip::tcp::socket& client, unsigned version, int status);

}  // namespace WexZoo
}  // namespace TorvikServer
