/*
 * Splits a target URL into its parts, puts them together again, and joins a request's path and
 * query to the base. Parse() fills the fields that Url() and Join() read, so it has to succeed
 * before either is used. IsApiPath() stands apart and uses no target.
 */
#include "ProxyTarget.h"

namespace TorvikServer {
namespace WexZoo {

// Clears the fields first, so nothing of an earlier URL remains; after a failure they may hold the
// parts read so far.
bool ProxyTarget::Parse(const std::string& url, std::string& error) {
  *this = ProxyTarget();
  const std::size_t sep = url.find("://");
  if (sep == std::string::npos) {
    error = "parse \"" + url + "\": missing protocol scheme";
    return false;
  }
  scheme = url.substr(0, sep);
  // tolower() is undefined for negative values, hence the cast of a char that may be signed.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") {
    error = "unsupported protocol scheme \"" + scheme + "\"";
    return false;
  }
  std::string rest = url.substr(sep + 3);
  // The fragment goes before the query is looked for, so a "?" after the "#" does not start a
  // query.
  const std::size_t hash = rest.find('#');
  if (hash != std::string::npos) rest.erase(hash);
  const std::size_t q = rest.find('?');
  if (q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  // Without a slash the whole rest is the authority, and path stays empty.
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  if (slash != std::string::npos) path = rest.substr(slash);
  if (authority.find('@') != std::string::npos) {
    error = "a target URL carries no user";
    return false;
  }
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:7002" gives host "::1"
  // and port "7002".
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) {
      error = "missing ']' in host";
      return false;
    }
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') {
        error = "invalid port";
        return false;
      }
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) {
    error = "the URL \"" + url + "\" names no host";
    return false;
  }
  for (char c : port)
    if (c < '0' || c > '9') {
      error = "invalid port \"" + port + "\"";
      return false;
    }
  // Also covers an authority that ends in a bare colon.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return true;
}

std::string ProxyTarget::Url() const {
  // Parse() stores an IPv6 host without its brackets, so they are put back here; otherwise the
  // port could not be told from the address.
  const bool v6 = host.find(':') != std::string::npos;
  return scheme + "://" + (v6 ? "[" + host + "]" : host) + ":" + port + path + (query.empty() ? "" : "?" + query);
}

// With the base path "/app/" and query "k=v", the request "/x?a=1" becomes "/app/x?k=v&a=1": one
// of the two slashes is dropped, and the base query goes first.
std::string ProxyTarget::Join(const std::string& requestTarget) const {
  std::string reqPath = requestTarget;
  std::string reqQuery;
  const std::size_t q = requestTarget.find('?');
  if (q != std::string::npos) {
    reqPath = requestTarget.substr(0, q);
    reqQuery = requestTarget.substr(q + 1);
  }
  std::string joined;
  const bool aSlash = !path.empty() && path.back() == '/';
  const bool bSlash = !reqPath.empty() && reqPath.front() == '/';
  if (aSlash && bSlash) joined = path + reqPath.substr(1);
  else if (!aSlash && !bSlash) joined = path + "/" + reqPath;
  else joined = path + reqPath;
  // A path from Parse() is empty or starts with a slash, so this matters for a path set by other
  // means.
  if (joined.empty() || joined[0] != '/') joined.insert(0, "/");
  std::string allQuery = query;
  if (!reqQuery.empty()) allQuery = allQuery.empty() ? reqQuery : allQuery + "&" + reqQuery;
  return allQuery.empty() ? joined : joined + "?" + allQuery;
}

// The comparison is exact, so the caller has to cut off the query first, and "/goapi/" is not an
// API path.
bool IsApiPath(const std::string& path) {
  return path == "/api/dept/op_record" || path == "/imapp/depts" || path == "/file_server_address" ||
         path == "/goapi";
}

}  // namespace WexZoo
}  // namespace TorvikServer
