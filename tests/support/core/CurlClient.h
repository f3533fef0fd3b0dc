// A real HTTP client for tests and benchmarks (libcurl): one easy handle,
// so the requests of one client reuse its keep-alive connection. Bodies
// come back as sent (no decoding of Content-Encoding); header names are
// lower-cased.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wextest {

struct CurlReply {
  long status = 0;  // 0 when no answer came
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string error;  // libcurl's text when the request failed

  // The first header of the lower-case name; empty when there is none.
  std::string header(const std::string& name) const;
  std::size_t headerCount(const std::string& name) const;
};

class CurlClient {
 public:
  CurlClient();
  ~CurlClient();
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  // headers are "Name: value" pairs; an empty body sends none (a POST with
  // a body sends it as given, so set Content-Type among the headers).
  CurlReply request(const std::string& method, const std::string& url,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = std::string());
  CurlReply get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return request("GET", url, headers);
  }

 private:
  void* curl_;
};

// One request on a client of its own.
CurlReply curlRequest(const std::string& method, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers = {},
                      const std::string& body = std::string());

// Inflates a gzip body; false when it is not one.
bool gunzip(const std::string& gz, std::string& out);

}  // namespace wextest
