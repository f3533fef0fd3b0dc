// The facade's HTTP and JPush calls, carried out by HttpRequest and JPush.
#include "JPush.h"
#include "wexnetio/HttpRequest.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexNetIO {

// The int is HttpRequest's own result, passed on untouched, as in the other HTTP calls here;
// response is the caller's string, handed on by reference.
int NetIO::httpGet(const std::string& url, std::string& response, bool verbose) {
  return HttpRequest::instance().get(url, response, verbose);
}

int NetIO::httpGets(const std::string& url, std::string& response, const char* caFile,
                    bool verbose) {
  return HttpRequest::instance().gets(url, response, caFile, verbose);
}

int NetIO::httpPost(const std::string& url, const std::string& body, std::string& response,
                    bool verbose) {
  return HttpRequest::instance().post(url, body, response, verbose);
}

int NetIO::httpPosts(const std::string& url, const std::string& body, std::string& response,
                     const char* caFile, bool verbose) {
  return HttpRequest::instance().posts(url, body, response, caFile, verbose);
}

// Builds a PostCall because httpPost and httpPosts have no way to give a header. Note the order of
// the last two arguments: verbose comes before caFile here but after it in httpPosts, and a
// pointer given in the place of verbose turns into true without an error.
int NetIO::httpPostJson(const std::string& url, const std::string& body, std::string& response,
                        bool verbose, const char* caFile) {
  HttpRequest& http = HttpRequest::instance();
  // A PostCall carries its own time limits, so the shared ones are copied in; without this a JSON
  // post would not follow the limits set on HttpRequest.
  const HttpRequest::Timeouts limits = http.timeouts();
  HttpRequest::PostCall call;
  call.headers = {"Content-Type: application/json"};
  call.caFile = caFile;
  call.connectMs = limits.connectMs;
  call.transferMs = limits.transferMs;
  call.verbose = verbose;
  return http.post(url, body, call, response);
}

// The badge is a number here and text in pushMessageToIOSV3; each goes on unconverted.
bool NetIO::pushMessageToIOS(const std::string& appKey, const std::string& masterSecret,
                             const std::string& alias, const std::string& message,
                             uint64_t badge) {
  return JPush::instance().pushV2(appKey, masterSecret, alias, message, badge);
}

bool NetIO::pushMessageToIOSV3(const std::string& appKey, const std::string& masterSecret,
                               const std::string& alias, const std::string& alert,
                               const std::string& badge) {
  return JPush::instance().pushV3(appKey, masterSecret, alias, alert, badge);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
