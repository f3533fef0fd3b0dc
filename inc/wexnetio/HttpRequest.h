// The network library's blocking HTTP client: GET and POST, over plain HTTP
// and over TLS with peer and host verification. Each call makes its own
// libcurl transfer handle and runs in the calling thread, so calls on several
// threads run side by side.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include <boost/noncopyable.hpp>

namespace TorvikServer {
namespace WexNetIO {

class HttpRequest : private boost::noncopyable {
 public:
  static HttpRequest& instance();
  virtual ~HttpRequest();

  // Every call gives libcurl's result code: 0 success, 2 when no transfer
  // handle could be made, any other value the failure (connection, time-out,
  // TLS). The HTTP status is not looked at: a 404 or 500 reply gives 0 with
  // its body. The reply body is appended to response, which is not cleared.
  // Only http and https URLs are served.
  //
  // verbose prints the exchanged headers and data to the standard output as
  // "[HEADER_IN]", "[HEADER_OUT]", "[DATA_IN]", "[DATA_OUT]" lines; the
  // values of credential headers (Authorization, Proxy-Authorization,
  // Cookie, Set-Cookie) are printed as "***".
  int get(const std::string& url, std::string& response, bool verbose) const;
  // TLS calls verify the server's certificate and host name against caFile
  // alone, or against the system's trust store when caFile is null or empty.
  int gets(const std::string& url, std::string& response, const char* caFile, bool verbose) const;
  // A GET whose caller judges the answer by its HTTP status too: status is
  // set to it (0 when no answer came). Over TLS when tls is set, verified as
  // gets does.
  int get(const std::string& url, std::string& response, long& status, bool tls, const char* caFile) const;
  // POST calls send body unchanged, with libcurl's default form content type.
  int post(const std::string& url, const std::string& body, std::string& response,
           bool verbose) const;
  int posts(const std::string& url, const std::string& body, std::string& response,
            const char* caFile, bool verbose) const;

  // A POST with request header lines of its own ("Name: value") and
  // time-outs of its own (milliseconds; 0 leaves libcurl's own: 300-second
  // connect, no transfer limit). An https URL is verified as posts does.
  struct PostCall {
    std::vector<std::string> headers;
    const char* caFile = nullptr;
    long connectMs = kDefaultConnectTimeoutMs;
    long transferMs = kDefaultTransferTimeoutMs;
    bool verbose = false;
  };
  int post(const std::string& url, const std::string& body, const PostCall& call,
           std::string& response) const;
  // libcurl's text for a result code of the calls above.
  static std::string errorText(int code);

  // Time-outs in milliseconds: the connect time-out of every call, the
  // whole-transfer time-out of get, gets and posts, and that of the plain
  // post, which waits ten times longer. Tests shorten them.
  static constexpr long kDefaultConnectTimeoutMs = 3000;
  static constexpr long kDefaultTransferTimeoutMs = 3000;
  static constexpr long kDefaultPostTransferTimeoutMs = 30000;
  struct Timeouts {
    long connectMs = kDefaultConnectTimeoutMs;
    long transferMs = kDefaultTransferTimeoutMs;
    long postTransferMs = kDefaultPostTransferTimeoutMs;
  };
  Timeouts timeouts() const;
  void setTimeouts(const Timeouts& timeouts);

 private:
  HttpRequest();

  std::atomic<long> connectMs_{kDefaultConnectTimeoutMs};
  std::atomic<long> transferMs_{kDefaultTransferTimeoutMs};
  std::atomic<long> postTransferMs_{kDefaultPostTransferTimeoutMs};
};

// The HTTP Basic credentials header line, "Authorization: Basic " and the
// Base64 of user, ":" and password (padded, no line breaks).
std::string basicAuthorization(const std::string& user, const std::string& password);

}  // namespace WexNetIO
}  // namespace TorvikServer
