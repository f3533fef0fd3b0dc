// Downloading a URL into a local file (the push server fetches its
// certificate and key files this way).
#include "wexutils/Utils.h"

#include <curl/curl.h>

#include <cstdio>
#include <mutex>

namespace TorvikServer {
namespace WexUtils {
namespace {

constexpr long kMaxRedirects = 20;  // a redirect loop ends long before the time-out

std::once_flag curlGlobalOnce;

// The file and what the body may still bring.
struct Sink {
  FILE* file;
  uint64_t max;  // 0: no limit
  uint64_t written = 0;
};

// A body that grows past the limit ends the transfer: returning less than
// was given is a write error to libcurl.
size_t writeBounded(void* data, size_t size, size_t count, void* sink) {
  Sink& s = *static_cast<Sink*>(sink);
  const uint64_t bytes = static_cast<uint64_t>(size) * count;
  if (s.max != 0 && (bytes > s.max || s.written > s.max - bytes)) return 0;
  s.written += bytes;
  return Utils::load_data(data, size, count, s.file);
}

}  // namespace

size_t Utils::load_data(void* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

bool Utils::loadFile(const char* url, const char* path, uint64_t maxBytes) const {
  if (!url || !*url || !path || !*path) return false;
  // libcurl's global set-up is not safe to race with other threads' handles.
  std::call_once(curlGlobalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  FILE* file = std::fopen(path, "wb");
  if (!file) return false;

  bool ok = false;
  Sink sink{file, maxBytes};
  if (CURL* curl = curl_easy_init()) {
    // An error status ends the transfer as a failure: the caller installs
    // what it downloads, and an error page is no certificate.
    ok = curl_easy_setopt(curl, CURLOPT_URL, url) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_TIMEOUT, downloadTimeout()) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBounded) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
         // A declared length over the limit fails before the body is read.
         (maxBytes == 0 || curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                                            static_cast<curl_off_t>(maxBytes)) == CURLE_OK) &&
         curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L) == CURLE_OK &&
         curl_easy_perform(curl) == CURLE_OK;
    if (ok) {
      long status = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      ok = status < 400;
    }
    curl_easy_cleanup(curl);
  }
  // A failed flush means the file on disk is short.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) std::remove(path);
  return ok;
}

}  // namespace WexUtils
}  // namespace TorvikServer
