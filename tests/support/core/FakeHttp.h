// A small HTTP/1.1 server on 127.0.0.1 for tests: it stands in for push
// services, SMS gateways, download sources and web servers. A test registers
// handlers by method and path and reads back the requests that arrived.
//
// The server listens from construction on (an ephemeral port), serves each
// connection on its own thread (Boost.Beast reads and writes the messages,
// Asio's OpenSSL stream carries TLS), and stops in its destructor. A handler
// that blocks (to model a slow peer) must be released before the server is
// destroyed, since stopping waits for the running handlers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/TestCa.h"

namespace wextest {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // the target without its query
  std::string query;   // after "?", empty when there is none
  std::string version;
  HttpHeaders headers;
  std::string body;  // chunked bodies arrive decoded

  // The first header of that name (any case); empty when there is none.
  std::string header(const std::string& name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;  // Content-Length is added by the server
  std::string body;

  void setHeader(const std::string& name, const std::string& value);
  void setContent(const std::string& content, const std::string& contentType);
  void redirect(const std::string& location, int code = 302);
};

class FakeHttp {
 public:
  using Handler = std::function<void(const HttpRequest&, HttpResponse&)>;

  // How the server is reached. With tls set it speaks HTTPS only, with the
  // server certificate of ca, or of a CA of its own when ca is empty; the
  // handler and request interface stay the same.
  struct Options {
    bool tls = false;
    std::shared_ptr<const TestCa> ca;
  };

  FakeHttp();
  explicit FakeHttp(const Options& options);
  ~FakeHttp();
  FakeHttp(const FakeHttp&) = delete;
  FakeHttp& operator=(const FakeHttp&) = delete;

  // Handlers may be added or replaced at any time, also while serving. A
  // request with no handler for its method and path gets 404.
  void on(const std::string& method, const std::string& path, Handler handler);
  void get(const std::string& path, Handler handler) { on("GET", path, std::move(handler)); }
  void post(const std::string& path, Handler handler) { on("POST", path, std::move(handler)); }

  const std::string& host() const;
  int port() const;
  bool tls() const;
  std::string baseUrl() const;                   // http(s)://127.0.0.1:<port>
  std::string url(const std::string& path) const;  // baseUrl() + path

  // The CA whose certificate a client must trust to reach a TLS server;
  // null for a plain server. caFile() is its PEM file, empty when plain.
  std::shared_ptr<const TestCa> ca() const;
  std::string caFile() const;

  // Every request that arrived, in arrival order (recorded before its
  // handler runs).
  std::vector<HttpRequest> requests() const;
  std::size_t requestCount() const;
  // Waits until at least count requests have arrived; false on time-out.
  bool waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops listening, ends open connections and waits for their threads.
  // Called by the destructor; safe to call twice.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wextest
