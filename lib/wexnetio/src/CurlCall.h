// The one libcurl transfer both HTTP clients of the library make: the blocking
// HTTP client and the push-service calls.
#pragma once

#include <curl/curl.h>

#include <string>

namespace TorvikServer {
namespace WexNetIO {

// One transfer handle with its request header list. Making the first one
// runs libcurl's global set-up, once, so it never races with another
// thread's first handle.
class CurlHandle {
 public:
  CurlHandle();
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  // Null when libcurl could not make a handle.
  CURL* get() const { return curl_; }
  // Adds one "Name: value" line; false when libcurl could not store it.
  bool appendHeader(const std::string& line);
  curl_slist* headers() const { return headers_; }

 private:
  CURL* curl_;
  curl_slist* headers_ = nullptr;
};

struct CurlCall {
  const std::string* url = nullptr;
  const std::string* body = nullptr;  // POST when set
  // Where the reply body is appended; null leaves it to libcurl's default,
  // the standard output.
  std::string* response = nullptr;
  bool tls = false;
  const char* caFile = nullptr;  // with tls: the only trust when not empty
  // Prints the exchanged headers (credential values masked) and data.
  bool verbose = false;
  // 0 is libcurl's own (300-second connect, no transfer limit).
  long connectMs = 0;
  long transferMs = 0;
  // Where the answer's HTTP status goes when set; 0 when no answer came.
  long* status = nullptr;
};

// Runs the call on the handle: only http and https, no redirects, no
// signals; libcurl's result code.
CURLcode performCurlCall(CurlHandle& handle, const CurlCall& call);

}  // namespace WexNetIO
}  // namespace TorvikServer
