/*
 * Makes blocking HTTP and HTTPS calls through libcurl, each on a fresh CurlHandle. The simple
 * calls go through perform() with the timeouts kept in the object, while the post that takes a
 * PostCall brings its own headers and timeouts. Results are CURLcode values as int, which
 * errorText() turns into text.
 */
#include "wexnetio/HttpRequest.h"

#include "CurlCall.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

int perform(const std::string& url, const std::string* body, std::string& response, bool tls,
            const char* caFile, bool verbose, long connectMs, long transferMs, long* status = nullptr) {
  CurlHandle handle;
  if (!handle.get()) return CURLE_FAILED_INIT;
  CurlCall call;
  // The call holds pointers to the caller's strings, so these must live until performCurlCall
  // returns. A null body marks a get.
  call.url = &url;
  call.body = body;
  call.response = &response;
  call.tls = tls;
  call.caFile = caFile;
  call.verbose = verbose;
  call.connectMs = connectMs;
  call.transferMs = transferMs;
  call.status = status;
  return performCurlCall(handle, call);
}

}  // namespace

HttpRequest& HttpRequest::instance() {
  static HttpRequest request;
  return request;
}

HttpRequest::HttpRequest() = default;
HttpRequest::~HttpRequest() = default;

int HttpRequest::get(const std::string& url, std::string& response, bool verbose) const {
  return perform(url, nullptr, response, false, nullptr, verbose, connectMs_, transferMs_);
}

int HttpRequest::gets(const std::string& url, std::string& response, const char* caFile,
                      bool verbose) const {
  return perform(url, nullptr, response, true, caFile, verbose, connectMs_, transferMs_);
}

int HttpRequest::get(const std::string& url, std::string& response, long& status, bool tls,
                     const char* caFile) const {
  return perform(url, nullptr, response, tls, tls ? caFile : nullptr, false, connectMs_, transferMs_, &status);
}

int HttpRequest::post(const std::string& url, const std::string& body, std::string& response,
                      bool verbose) const {
  // The one call bound by postTransferMs_; changing transferMs_ alone leaves its limit as it was.
  return perform(url, &body, response, false, nullptr, verbose, connectMs_, postTransferMs_);
}

int HttpRequest::posts(const std::string& url, const std::string& body, std::string& response,
                       const char* caFile, bool verbose) const {
  return perform(url, &body, response, true, caFile, verbose, connectMs_, transferMs_);
}

int HttpRequest::post(const std::string& url, const std::string& body, const PostCall& call,
                      std::string& response) const {
  CurlHandle handle;
  if (!handle.get()) return CURLE_FAILED_INIT;
  // The headers must be on the handle before the transfer; if one cannot be added, nothing is
  // sent.
  for (const std::string& line : call.headers)
    if (!handle.appendHeader(line)) return CURLE_OUT_OF_MEMORY;
  CurlCall c;
  c.url = &url;
  c.body = &body;
  c.response = &response;
  c.tls = true;
  c.caFile = call.caFile;
  c.verbose = call.verbose;
  // The object's own timeouts play no part here. A negative value becomes 0, so -1 gives 0 while
  // 2500 stays 2500.
  c.connectMs = call.connectMs > 0 ? call.connectMs : 0;
  c.transferMs = call.transferMs > 0 ? call.transferMs : 0;
  return performCurlCall(handle, c);
}

std::string HttpRequest::errorText(int code) {
  return curl_easy_strerror(static_cast<CURLcode>(code));
}

std::string basicAuthorization(const std::string& user, const std::string& password) {
  const std::string credentials = user + ":" + password;
  // User "a" with password "b" gives "Authorization: Basic YTpi". The user must hold no colon, as
  // the receiver splits at the first one.
  return "Authorization: Basic " +
         WexUtils::Utils::instance().base64Encode(
             reinterpret_cast<const unsigned char*>(credentials.data()),
             static_cast<int32_t>(credentials.size()), false);
}

HttpRequest::Timeouts HttpRequest::timeouts() const {
  Timeouts t;
  t.connectMs = connectMs_;
  t.transferMs = transferMs_;
  t.postTransferMs = postTransferMs_;
  return t;
}

// Replaces all three values, so a caller who means to change one starts from timeouts().
void HttpRequest::setTimeouts(const Timeouts& timeouts) {
  connectMs_ = timeouts.connectMs;
  transferMs_ = timeouts.transferMs;
  postTransferMs_ = timeouts.postTransferMs;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
