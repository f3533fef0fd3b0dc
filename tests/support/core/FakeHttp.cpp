/*
 * Serves HTTP or HTTPS on the loopback address and answers from registered handlers. An accept
 * thread runs the io_context and starts a blocking thread per connection, where exchange() reads a
 * request, records it, runs its handler and writes the reply until either side ends the
 * connection. One mutex guards the handlers, the recorded requests and the open sockets; handlers
 * run without it. stop() wakes the blocked reads, ends accepting and only then joins the
 * connection threads.
 */
#include "core/FakeHttp.h"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace wextest {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A head or body over its limit fails as a parse error, which exchange() answers with 400.
constexpr std::uint32_t kMaxHead = 64 * 1024;
constexpr std::uint64_t kMaxBody = 64 * 1024 * 1024;

using boost::beast::iequals;

std::string str(beast::string_view v) { return std::string(v.data(), v.size()); }

// Beast's own errors share one category, so socket and TLS errors fall out here. The two
// exceptions mean that the client closed the connection, before or within a message, and so nobody
// waits for a 400.
bool isParseError(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

HttpRequest toRequest(const http::request<http::string_body>& msg) {
  HttpRequest req;
  req.method = str(msg.method_string());
  req.target = str(msg.target());
  // "/sms?to=1&x=2" splits into the path "/sms" and the query "to=1&x=2"; without a "?" the path
  // is the whole target.
  const std::size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  // Beast packs the version into one number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, so "HTTP/1.1".
  req.version = "HTTP/" + std::to_string(msg.version() / 10) + "." + std::to_string(msg.version() % 10);
  for (const auto& field : msg) req.headers.emplace_back(str(field.name_string()), str(field.value()));
  req.body = msg.body();
  return req;
}

http::response<http::string_body> toMessage(const HttpResponse& res, unsigned version, bool close) {
  http::response<http::string_body> msg;
  msg.version(version);
  msg.result(static_cast<unsigned>(res.status));
  // A code that Beast has no name for, such as 299, gets a fixed reason text.
  if (http::int_to_status(static_cast<unsigned>(res.status)) == http::status::unknown)
    msg.reason("Status");
  bool hasLength = false;
  bool hasConnection = false;
  for (const auto& h : res.headers) {
    if (iequals(h.first, "Content-Length")) hasLength = true;
    if (iequals(h.first, "Connection")) hasConnection = true;
    // insert keeps repeated names, so a handler can send several Set-Cookie headers.
    msg.insert(h.first, h.second);
  }
  msg.body() = res.body;
  // A Content-Length set by the handler wins, even when it differs from the size of the body.
  if (!hasLength) msg.content_length(res.body.size());
  if (close && !hasConnection) msg.set(http::field::connection, "close");
  return msg;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return h.second;
  return {};
}

void HttpResponse::setHeader(const std::string& name, const std::string& value) {
  // Replaces the first match in place, whatever its case. To send one name twice, append to
  // headers directly.
  for (auto& h : headers) {
    if (iequals(h.first, name)) {
      h.second = value;
      return;
    }
  }
  headers.emplace_back(name, value);
}

void HttpResponse::setContent(const std::string& content, const std::string& contentType) {
  body = content;
  setHeader("Content-Type", contentType);
}

void HttpResponse::redirect(const std::string& location, int code) {
  status = code;
  setHeader("Location", location);
}

class FakeHttp::Impl {
 public:
  explicit Impl(const Options& options) : acceptor_(ioc_) {
    if (options.tls) {
      ca_ = options.ca ? options.ca : std::make_shared<TestCa>();
      tlsContext_.emplace(asio::ssl::context::tls_server);
      tlsContext_->set_options(asio::ssl::context::default_workarounds |
                               asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3);
      tlsContext_->use_certificate_chain_file(ca_->serverCertFile());
      tlsContext_->use_private_key_file(ca_->serverKeyFile(), asio::ssl::context::pem);
    }
    // Port 0 lets the system choose; the chosen port is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(128);
    port_ = acceptor_.local_endpoint().port();
    // Listening already: connections that come before the accept thread
    // runs wait in the backlog.
    accept();
    // run() returns once no work is left, so the pending accept started above is what keeps this
    // thread going.
    acceptThread_ = std::thread([this] { ioc_.run(); });
  }

  ~Impl() { stop(); }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      // The accept callback tests this flag under the same lock, so a connection is either in
      // openSockets_ and shut down below, or never served.
      stopped_ = true;
      // Shutting the descriptors down wakes the threads blocked in reads
      // (TLS ones too: their reads sit on the same descriptor).
      for (const auto& s : openSockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    // An acceptor must not be used from two threads at once, so it is closed on the thread that
    // runs ioc_. Closing cancels the pending accept, and run() then has no work left and returns.
    asio::post(ioc_, [this] {
      error_code ignored;
      acceptor_.close(ignored);
    });
    if (acceptThread_.joinable()) acceptThread_.join();
    // No new connection threads can start now.
    for (auto& t : connectionThreads_) t.join();
    connectionThreads_.clear();
  }

  void on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The match is exact and case-sensitive, and the path is compared without its query. A second
    // handler for the same pair replaces the first.
    handlers_[{method, path}] = std::move(handler);
  }

  std::vector<HttpRequest> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  std::size_t requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }

  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    // The condition is tested before waiting, so requests that arrived before the call count too.
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

  const std::string host_ = "127.0.0.1";
  int port_ = 0;
  std::shared_ptr<const TestCa> ca_;

 private:
  void accept() {
    acceptor_.async_accept(ioc_, [this](const error_code& ec, tcp::socket socket) {
      // Returning without another accept() leaves the io_context without work, which ends the
      // accept thread.
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
      if (!ec) {
        auto s = std::make_shared<tcp::socket>(std::move(socket));
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        // Stored before the thread starts, so stop() can reach a connection that is still in its
        // TLS handshake.
        openSockets_.insert(s);
        connectionThreads_.emplace_back([this, s] { serve(s); });
      }
      // One call accepts one connection, so the next is asked for here, also after an error. The
      // lock above is released by then.
      accept();
    });
  }

  void serve(const std::shared_ptr<tcp::socket>& socket) {
    if (tlsContext_) {
      // The stream only refers to the socket, so the socket is still open for the shutdown below
      // when the stream is gone.
      asio::ssl::stream<tcp::socket&> stream(*socket, *tlsContext_);
      error_code ec;
      // A client that refuses the certificate ends here.
      stream.handshake(asio::ssl::stream_base::server, ec);
      if (!ec) exchange(stream);
      // No close_notify exchange: every reply carries its length, and
      // waiting for the client's notify could hold the thread.
    } else {
      exchange(*socket);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out before the close and under the lock, so stop() does not touch the descriptor of a
    // closed socket.
    openSockets_.erase(socket);
    error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
  }

  template <typename Stream>
  void exchange(Stream& stream) {
    // Lives as long as the connection: a read may already take in bytes of the next request, which
    // a fresh buffer would lose.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser reads a single message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.header_limit(kMaxHead);
      parser.body_limit(kMaxBody);
      error_code ec;
      // The head is read on its own because a client that sent "Expect: 100-continue" may hold its
      // body back until it is told to go on. The read below then finishes the message with the
      // same parser.
      http::read_header(stream, buffer, parser, ec);
      if (!ec && iequals(str(parser.get()[http::field::expect]), "100-continue")) {
        http::response<http::empty_body> go(http::status::continue_, parser.get().version());
        http::write(stream, go, ec);
      }
      if (!ec) http::read(stream, buffer, parser, ec);
      if (ec) {
        if (isParseError(ec)) {
          HttpResponse bad;
          bad.status = 400;
          // The version is fixed since the request may have failed before its own was read. The
          // connection closes because the start of the next message can no longer be found.
          auto msg = toMessage(bad, 11, true);
          http::write(stream, msg, ec);
        }
        return;
      }

      const auto& msg = parser.get();
      const HttpRequest req = toRequest(msg);
      Handler handler;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(req);
        auto it = handlers_.find({req.method, req.path});
        // Copied so that it can run without the lock: a slow handler does not hold up other
        // connections, and a handler may itself call on() or requests().
        if (it != handlers_.end()) handler = it->second;
      }
      arrived_.notify_all();

      HttpResponse res;
      if (handler) {
        try {
          handler(req, res);
        } catch (const std::exception& e) {
          // Starts afresh, so headers set before the exception do not reach the client.
          res = HttpResponse{};
          res.status = 500;
          res.body = e.what();
        }
      } else {
        res.status = 404;
        res.setContent("no handler for " + req.method + " " + req.path, "text/plain");
      }
      // Only HTTP/1.1 connections stay open; a 1.0 client is closed after one reply even if it
      // asks for keep-alive.
      const bool close = msg.version() != 11 || iequals(req.header("Connection"), "close");
      auto reply = toMessage(res, msg.version(), close);
      http::write(stream, reply, ec);
      if (ec || close) return;
    }
  }

  // Declared first so it outlives the sockets made on it.
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  // Empty for a plain server; serve() chooses between TLS and plain by it.
  std::optional<asio::ssl::context> tlsContext_;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  bool stopped_ = false;
  std::set<std::shared_ptr<tcp::socket>> openSockets_;
  // Threads that have ended stay in this list until stop() joins them.
  std::list<std::thread> connectionThreads_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<HttpRequest> requests_;
};

FakeHttp::FakeHttp() : FakeHttp(Options{}) {}
FakeHttp::FakeHttp(const Options& options) : impl_(new Impl(options)) {}
FakeHttp::~FakeHttp() = default;

void FakeHttp::on(const std::string& method, const std::string& path, Handler handler) {
  impl_->on(method, path, std::move(handler));
}
const std::string& FakeHttp::host() const { return impl_->host_; }
int FakeHttp::port() const { return impl_->port_; }
// The constructor sets ca_ only when TLS was asked for, so a null pointer means plain HTTP.
bool FakeHttp::tls() const { return impl_->ca_ != nullptr; }
std::string FakeHttp::baseUrl() const {
  return (tls() ? "https://" : "http://") + host() + ":" + std::to_string(port());
}
std::string FakeHttp::url(const std::string& path) const { return baseUrl() + path; }
std::shared_ptr<const TestCa> FakeHttp::ca() const { return impl_->ca_; }
std::string FakeHttp::caFile() const { return impl_->ca_ ? impl_->ca_->caFile() : std::string(); }
std::vector<HttpRequest> FakeHttp::requests() const { return impl_->requests(); }
std::size_t FakeHttp::requestCount() const { return impl_->requestCount(); }
bool FakeHttp::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitForRequests(count, timeout);
}
void FakeHttp::stop() { impl_->stop(); }

}  // namespace wextest
