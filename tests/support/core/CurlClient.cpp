/*
 * Sends HTTP requests through libcurl and inflates gzip data. request() sets up the client's easy
 * handle afresh, and curl_easy_perform then calls onHeader and onBody, which fill the CurlReply
 * that request() returns. A failed transfer is reported in the reply's error text, not thrown.
 * Calls on one client share that handle, so two threads must not use the same client at once.
 */
#include "core/CurlClient.h"

#include <curl/curl.h>
#include <zlib.h>

#include <algorithm>
#include <mutex>

namespace wextest {

namespace {

std::once_flag globalInit;

// libcurl aborts the transfer when a callback returns another number than the bytes it was given,
// so both callbacks return the full product.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<CurlReply*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A new status line (after a 100 Continue) starts the headers over.
  if (line.compare(0, 5, "HTTP/") == 0) reply->headers.clear();
  // "Content-Type: text/html" is stored as content-type with the value text/html; a line without a
  // colon, such as the blank one that ends the headers, is skipped.
  const std::size_t colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::size_t v = colon + 1;
    while (v < line.size() && line[v] == ' ') ++v;
    reply->headers.emplace(name, line.substr(v));
  }
  return size * count;
}

}  // namespace

std::string CurlReply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::size_t CurlReply::headerCount(const std::string& name) const { return headers.count(name); }

CurlClient::CurlClient() {
  std::call_once(globalInit, [] { curl_global_init(CURL_GLOBAL_ALL); });
  curl_ = curl_easy_init();
}

CurlClient::~CurlClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

CurlReply CurlClient::request(const std::string& method, const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
  CURL* c = static_cast<CURL*>(curl_);
  CurlReply reply;
  // Drops the options of the previous request but keeps its live connection for reuse.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  // An empty POST still passes its zero length, or libcurl would ask its read callback for a body.
  // libcurl does not copy these bytes, so body must outlive the transfer.
  if (!body.empty() || method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  struct curl_slist* list = nullptr;
  // No "Expect: 100-continue" pause before larger bodies.
  list = curl_slist_append(list, "Expect:");
  for (const auto& h : headers) list = curl_slist_append(list, (h.first + ": " + h.second).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(list);
  if (rc != CURLE_OK) {
    reply.error = curl_easy_strerror(rc);
    return reply;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

CurlReply curlRequest(const std::string& method, const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  CurlClient client;
  return client.request(method, url, headers, body);
}

bool gunzip(const std::string& gz, std::string& out) {
  out.clear();
  z_stream z {};
  // Adding 16 makes zlib accept the gzip wrapper only.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  z.avail_in = static_cast<uInt>(gz.size());
  char buf[65536];
  int rc = Z_OK;
  // Each pass yields up to 65536 bytes: 150000 bytes of output come as 65536, 65536 and 18928.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
  }
  inflateEnd(&z);
  // Cut input and bytes after the gzip trailer both give false, though out keeps what was
  // inflated.
  return rc == Z_STREAM_END && z.avail_in == 0;
}

}  // namespace wextest
