/*
 * Relays one HTTP request to the target and its answer back, using blocking calls on the calling
 * thread. Serve() rewrites the request header, connects, and hands over to exchange(), which
 * streams the request body out and then the answer in, both through relayBody(). The boolean they
 * return tells whether the client connection can carry another request. ConnectionWatch is the
 * part shared with other threads: the relay marks activity in it, and cut() shuts the registered
 * sockets down so that a blocked call returns.
 */
#include "ReverseProxy.h"

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexZoo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The steady clock does not jump when the system time is set, so idle times stay right.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void logFailure(const std::string& step, const beast::error_code& ec) {
  WexUtils::Utils::instance().writeLog(WexUtils::WARN, "ReverseProxy: %1% failed: %2%", step, ec.message());
}

// Headers that belong to one connection, not to the message.
template <class Fields>
void dropHopByHop(Fields& fields) {
  // Names a Connection header lists are the connection's too.
  std::vector<std::string> listed;
  // Beast keeps fields of the same name next to each other, so the walk from the first one ends at
  // the first other name.
  for (auto it = fields.find(http::field::connection); it != fields.end() && it->name() == http::field::connection;
       ++it) {
    std::string value(it->value());
    std::size_t start = 0;
    // "close, X-Foo" gives the tokens "close" and "X-Foo"; blanks around a token are cut and empty
    // tokens skipped.
    while (start <= value.size()) {
      std::size_t end = value.find(',', start);
      if (end == std::string::npos) end = value.size();
      std::string token = value.substr(start, end - start);
      const auto a = token.find_first_not_of(" \t");
      const auto b = token.find_last_not_of(" \t");
      if (a != std::string::npos) listed.push_back(token.substr(a, b - a + 1));
      start = end + 1;
    }
  }
  // Erased after the walk, since erasing during it could invalidate the iterator.
  // Transfer-Encoding is not in the fixed list below because Beast reads from it whether the body
  // is chunked.
  for (const auto& name : listed) fields.erase(name);
  for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate",
                           "Proxy-Authorization", "TE", "Trailer", "Upgrade"})
    fields.erase(name);
}

// Relays the rest of a message whose header the parser holds, through its
// serializer, from input to output. The error of each side apart.
template <bool isRequest, class Input, class Output>
void relayBody(Input& input, beast::flat_buffer& buffer, http::parser<isRequest, http::buffer_body>& p,
               Output& output, http::serializer<isRequest, http::buffer_body>& sr, ConnectionWatch& watch,
               beast::error_code& inError, beast::error_code& outError) {
  char buf[65536];
  do {
    if (!p.is_done()) {
      p.get().body().data = buf;
      p.get().body().size = sizeof buf;
      http::read(input, buffer, p, inError);
      // The parser reports need_buffer when buf is full, which is no failure: the bytes are
      // written out and the next round offers the space again.
      if (inError == http::error::need_buffer) inError = {};
      if (inError) return;
      // After the read, size holds the space left over. With 65000 of 65536 bytes left, 536 were
      // read and are to be written.
      p.get().body().size = sizeof buf - p.get().body().size;
      p.get().body().data = buf;
      // Tells the serializer whether to expect more; once false, it can finish the message, with
      // the last chunk if chunked.
      p.get().body().more = !p.is_done();
    } else {
      // The parser had nothing left to read, as with a request without a body; the serializer
      // still has to send the header and the end of the message.
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    watch.touch();
    http::write(output, sr, outError);
    // Here need_buffer means that the serializer has used up the bytes given and wants the next
    // ones. The continue goes to the loop condition, which holds as the serializer is not done.
    if (outError == http::error::need_buffer) {
      outError = {};
      continue;
    }
    if (outError) return;
    watch.touch();
  } while (!p.is_done() || !sr.is_done());
}

// Sends the request and relays the answer over a connected stream, plain or TLS. A 502 is possible
// only until the answer's header starts going to the client; after that a failure can just end the
// connection.
template <class Upstream>
bool exchange(tcp::socket& client, beast::flat_buffer& buffer, RequestParser& request, Upstream& upstream,
              ConnectionWatch& watch) {
  auto& req = request.get();
  const bool keepAlive = req.keep_alive();
  const unsigned version = req.version();
  const bool head = req.method() == http::verb::head;
  beast::error_code in, out;
  {
    http::serializer<true, http::buffer_body> sr(req);
    relayBody(client, buffer, request, upstream, sr, watch, in, out);
  }
  // The client itself failed in the middle of its request, so no answer is written.
  if (in) return false;
  if (out) {
    logFailure("sending the request", out);
    WriteStatus(client, version, 502);
    return false;
  }

  beast::flat_buffer upBuffer;
  std::optional<http::response_parser<http::buffer_body>> response;
  auto readHeader = [&] {
    // A parser reads a single message, so each interim answer and the final one need a fresh one.
    // upBuffer is kept, as it may already hold bytes of the next message.
    response.emplace();
    response->body_limit(kNoBodyLimit);
    // An answer to HEAD may give a Content-Length with no body after it; without the skip the
    // parser would wait for those bytes.
    response->skip(head);
    http::read_header(upstream, upBuffer, *response, in);
  };
  readHeader();
  // Interim answers of the target go on to the client as they are.
  while (!in && response->get().result_int() / 100 == 1 &&
         response->get().result() != http::status::switching_protocols) {
    http::response<http::empty_body> interim(response->get().result(), version);
    http::write(client, interim, out);
    if (out) return false;
    readHeader();
  }
  if (in) {
    logFailure("reading the answer", in);
    WriteStatus(client, version, 502);
    return false;
  }
  watch.touch();
  auto& res = response->get();
  dropHopByHop(res);
  // The answer carries the client's HTTP version, which may differ from the target's.
  res.version(version);
  // Without a length the body would end with the connection; chunks keep
  // the client's connection usable.
  const bool hasBody = !head && res.result_int() != 204 && res.result_int() != 304;
  if (hasBody && !response->content_length() && !response->chunked() && version >= 11) res.chunked(true);
  res.keep_alive(keepAlive);
  {
    http::serializer<false, http::buffer_body> sr(res);
    relayBody(upstream, upBuffer, *response, client, sr, watch, in, out);
  }
  if (in || out) return false;
  // need_eof() is true when only the closing of the connection marks the end of the body, as for
  // an HTTP/1.0 client and an answer without a length.
  return keepAlive && !res.need_eof();
}

}  // namespace

// Relaxed order is enough, because no other data is published through this time stamp.
void ConnectionWatch::touch() { lastActive_.store(nowMillis(), std::memory_order_relaxed); }

// The stamp starts at 0, so before the first touch() this returns the whole clock value and the
// connection looks idle for very long.
int64_t ConnectionWatch::idleMillis() const { return nowMillis() - lastActive_.load(std::memory_order_relaxed); }

// Takes the same lock as cut(), so a socket is either seen by cut() or shut here, whichever comes
// first. A negative fd takes the registration back.
void ConnectionWatch::setClient(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  client_ = fd;
  if (cut_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ConnectionWatch::setUpstream(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  upstream_ = fd;
  if (cut_ && fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// Shuts down without closing: the descriptor still belongs to its socket object, so its number
// cannot pass to another socket while a thread is blocked on it.
void ConnectionWatch::cut() {
  std::lock_guard<std::mutex> lock(mutex_);
  cut_ = true;
  if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  if (upstream_ >= 0) ::shutdown(upstream_, SHUT_RDWR);
}

void WriteStatus(tcp::socket& client, unsigned version, int status) {
  http::response<http::empty_body> res(static_cast<http::status>(status), version);
  res.set(http::field::content_length, "0");
  res.keep_alive(false);
  // The write error is dropped, since the callers here give the connection up in any case.
  beast::error_code ec;
  http::write(client, res, ec);
}

// io is kept as a reference and must outlive the proxy.
ReverseProxy::ReverseProxy(asio::io_context& io, ProxyTarget target, std::shared_ptr<asio::ssl::context> tls)
    : io_(io), target_(std::move(target)), tls_(std::move(tls)) {}

bool ReverseProxy::Serve(tcp::socket& client, beast::flat_buffer& buffer, RequestParser& request,
                         const std::string& clientAddress, ConnectionWatch& watch) {
  auto& req = request.get();
  // A client that waits for leave to send its body gets it here; the target
  // is asked without the wait.
  if (beast::iequals(req[http::field::expect], "100-continue")) {
    // The client has its leave from here, so the target must not be asked for a second one.
    req.erase(http::field::expect);
    http::response<http::empty_body> cont(http::status::continue_, req.version());
    beast::error_code ec;
    http::write(client, cont, ec);
    if (ec) return false;
  }
  req.target(target_.Join(std::string(req.target())));
  dropHopByHop(req);
  // Read after the hop-by-hop headers are dropped and set again below, so a Connection header that
  // lists this name cannot remove the client's address. The copy is needed because set() replaces
  // the text the view points to. An earlier "a" and the client b give "a, b".
  const std::string forwarded(req["X-Forwarded-For"]);
  req.set("X-Forwarded-For", forwarded.empty() ? clientAddress : forwarded + ", " + clientAddress);

  beast::error_code ec;
  tcp::resolver resolver(io_);
  const auto endpoints = resolver.resolve(target_.host, target_.port, ec);
  tcp::socket upstream(io_);
  // Tries the resolved addresses in turn until one accepts.
  if (!ec) asio::connect(upstream, endpoints, ec);
  if (ec) {
    logFailure("connecting to " + target_.Url(), ec);
    WriteStatus(client, req.version(), 502);
    return false;
  }
  upstream.set_option(tcp::no_delay(true), ec);
  // If the cut came during the connect, the socket is shut here at once and the relay fails on its
  // first use.
  watch.setUpstream(upstream.native_handle());
  bool again = false;
  if (target_.scheme == "https" && tls_) {
    // The stream only refers to the socket, so the shutdown and close at the end serve both
    // branches.
    asio::ssl::stream<tcp::socket&> stream(upstream, *tls_);
    // Names the host in the handshake, so a server with several certificates can pick the right
    // one.
    SSL_set_tlsext_host_name(stream.native_handle(), target_.host.c_str());
    stream.set_verify_mode(asio::ssl::verify_peer);
    // The certificate must also be issued for this host name; a valid chain alone is not enough.
    stream.set_verify_callback(asio::ssl::host_name_verification(target_.host));
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) {
      logFailure("the TLS handshake with " + target_.Url(), ec);
      WriteStatus(client, req.version(), 502);
      again = false;
    } else {
      again = exchange(client, buffer, request, stream, watch);
      // Ends the TLS session before the socket goes. An error here does not change the result, as
      // the answer has been relayed or has failed already.
      stream.shutdown(ec);
    }
  } else {
    again = exchange(client, buffer, request, upstream, watch);
  }
  // Taken out of the watch before the close: afterwards the system may give the same number to
  // another socket, and a late cut() would shut that one down.
  watch.setUpstream(-1);
  upstream.shutdown(tcp::socket::shutdown_both, ec);
  upstream.close(ec);
  return again;
}

}  // namespace WexZoo
}  // namespace TorvikServer
