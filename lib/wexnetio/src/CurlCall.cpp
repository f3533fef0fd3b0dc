#include "CurlCall.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace TorvikServer {
namespace WexNetIO {
namespace {

// libcurl's global set-up must not race with other threads' first handle.
std::once_flag curlGlobalOnce;

size_t appendBody(char* data, size_t size, size_t count, void* response) {
  static_cast<std::string*>(response)->append(data, size * count);
  return size * count;
}

bool startsWithNoCase(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (length < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// Header lines whose values are credentials: printed with the value masked.
bool isCredentialHeader(const char* line, size_t length) {
  for (const char* name : {"authorization:", "proxy-authorization:", "cookie:", "set-cookie:"})
    if (startsWithNoCase(line, length, name)) return true;
  return false;
}

// A header block (one received line, or the whole sent head) with the
// values of credential headers replaced by "***"; every other byte as is.
std::string maskCredentials(const char* data, size_t size) {
  std::string out;
  out.reserve(size);
  size_t pos = 0;
  while (pos < size) {
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) + 1 : size;
    const char* line = data + pos;
    const size_t length = end - pos;
    if (isCredentialHeader(line, length)) {
      const size_t colon = static_cast<const char*>(std::memchr(line, ':', length)) - line;
      size_t eol = length;
      while (eol > colon + 1 && (line[eol - 1] == '\n' || line[eol - 1] == '\r')) --eol;
      out.append(line, colon + 1);
      out += " ***";
      out.append(line + eol, length - eol);
    } else {
      out.append(line, length);
    }
    pos = end;
  }
  return out;
}

void printTagged(const char* tag, const char* data, size_t size) {
  // One piece stays whole when several calls print at once.
  flockfile(stdout);
  std::fputs(tag, stdout);
  std::fwrite(data, 1, size, stdout);
  std::fputc('\n', stdout);
  funlockfile(stdout);
}

int debugCallback(CURL*, curl_infotype type, char* data, size_t size, void*) {
  switch (type) {
    case CURLINFO_HEADER_IN:
    case CURLINFO_HEADER_OUT: {
      const std::string masked = maskCredentials(data, size);
      printTagged(type == CURLINFO_HEADER_IN ? "[HEADER_IN]" : "[HEADER_OUT]", masked.data(),
                  masked.size());
      break;
    }
    case CURLINFO_DATA_IN:
      printTagged("[DATA_IN]", data, size);
      break;
    case CURLINFO_DATA_OUT:
      printTagged("[DATA_OUT]", data, size);
      break;
    default:  // informational text and TLS records
      break;
  }
  return 0;
}

#define WEX_SET(option, value)                                   \
  do {                                                           \
    const CURLcode rc_ = curl_easy_setopt(curl, option, value);  \
    if (rc_ != CURLE_OK) return rc_;                             \
  } while (0)

}  // namespace

CurlHandle::CurlHandle() {
  std::call_once(curlGlobalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

CurlHandle::~CurlHandle() {
  if (curl_) curl_easy_cleanup(curl_);
  if (headers_) curl_slist_free_all(headers_);
}

bool CurlHandle::appendHeader(const std::string& line) {
  curl_slist* next = curl_slist_append(headers_, line.c_str());
  if (!next) return false;
  headers_ = next;
  return true;
}

CURLcode performCurlCall(CurlHandle& handle, const CurlCall& call) {
  CURL* curl = handle.get();
  if (call.verbose) {
    WEX_SET(CURLOPT_VERBOSE, 1L);
    WEX_SET(CURLOPT_DEBUGFUNCTION, &debugCallback);
  }
  WEX_SET(CURLOPT_URL, call.url->c_str());
  // A URL from a tenant's settings must not reach local files or other
  // protocols; redirects are not followed at all.
  WEX_SET(CURLOPT_PROTOCOLS_STR, "http,https");
  if (call.response) {
    WEX_SET(CURLOPT_WRITEFUNCTION, &appendBody);
    WEX_SET(CURLOPT_WRITEDATA, call.response);
  }
  // The call may run on any pool thread: no signals for the time-outs.
  WEX_SET(CURLOPT_NOSIGNAL, 1L);
  WEX_SET(CURLOPT_CONNECTTIMEOUT_MS, call.connectMs);
  WEX_SET(CURLOPT_TIMEOUT_MS, call.transferMs);
  if (call.body) {
    WEX_SET(CURLOPT_POST, 1L);
    WEX_SET(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    WEX_SET(CURLOPT_POSTFIELDS, call.body->data());
  }
  if (handle.headers()) WEX_SET(CURLOPT_HTTPHEADER, handle.headers());
  if (call.tls) {
    WEX_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    WEX_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    if (call.caFile && *call.caFile) {
      WEX_SET(CURLOPT_CAINFO, call.caFile);
      // The given file alone decides; the system's certificate folder is
      // not consulted besides it.
      WEX_SET(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
  }
  const CURLcode code = curl_easy_perform(curl);
  if (call.status) {
    long status = 0;
    if (code == CURLE_OK && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    *call.status = status;
  }
  return code;
}

#undef WEX_SET

}  // namespace WexNetIO
}  // namespace TorvikServer
