// Where the proxy sends a request: the base URL of a target (scheme, host,
// port, base path and query) and how a request's path and query join it.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexZoo {

struct ProxyTarget {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;
  std::string path;   // the base path, may be empty
  std::string query;  // the base query, may be empty

  // False with the reason for a text that is no http(s) URL with a host.
  bool Parse(const std::string& url, std::string& error);
  std::string Url() const;

  // The target of an upstream request: the base path joined before the
  // request's path with one slash between them, the queries joined by "&".
  std::string Join(const std::string& requestTarget) const;
};

// The paths the HTTP API service answers; every other path goes to the
// web server (/choose_file_server_address among them).
bool IsApiPath(const std::string& path);

}  // namespace WexZoo
}  // namespace TorvikServer
