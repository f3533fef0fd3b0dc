/*
 * Fits an alert into a JSON body of limited size and posts it to JPush when Huawei push returned
 * false. jpushBody() measures and cuts, sendJPush() picks the service, and both services take
 * their credentials from configured settings.
 */
#include "JPushSender.h"

#include <cstdio>

#include "HwPushAccessToken.h"
#include "PushSettings.h"
#include "PushText.h"
#include "wexnetio/HttpRequest.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

constexpr std::size_t kMaxBody = 2047;

std::string bodyWith(const std::string& registrationId, const std::string& alertContents) {
  return "{\"platform\": \"all\",\"audience\":{\"registration_id\":[\"" +
         jsonStringContents(registrationId) +
         "\"]},\"notification\" : {\"android\": {\"alert\" : \"" + alertContents + "\"}}}";
}

}  // namespace

std::string jpushBody(const std::string& registrationId, const std::string& alert) {
  const std::string contents = jsonStringContents(alert);
  std::string body = bodyWith(registrationId, contents);
  if (body.size() <= kMaxBody) return body;
  // The cut works on what the fixed part leaves: if the frame and registration id take 147 bytes,
  // 1,900 remain for the escaped alert. The raw alert is cut first and escaped afterwards, so no
  // escape sequence is split.
  const std::size_t fixed = body.size() - contents.size();
  if (fixed > kMaxBody) return std::string();
  const std::size_t keep = jsonPrefixFitting(alert, kMaxBody - fixed);
  return bodyWith(registrationId, jsonStringContents(alert.substr(0, keep)));
}

bool sendJPush(const std::string& registrationId, const std::string& alert) {
  if (HwPushAccessToken::instance().Push(registrationId, alert)) return true;
  const PushSettings& s = pushSettings();
  if (!s.jpushOn()) return false;
  const std::string body = jpushBody(registrationId, alert);
  if (body.empty()) return false;
  WexNetIO::HttpRequest::PostCall call;
  call.headers = {WexNetIO::basicAuthorization(s.jpushAppKey, s.jpushMasterSecret),
                  "Content-Type: application/json"};
  call.caFile = s.caFile.c_str();
  call.connectMs = s.connectMs;
  call.transferMs = s.transferMs;
  std::string response;
  const int rc = WexNetIO::HttpRequest::instance().post(s.jpushUrl, body, call, response);
  if (rc != 0) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n",
                 WexNetIO::HttpRequest::errorText(rc).c_str());
    return false;
  }
  // The response is not examined: true means that post() returned 0, not that JPush accepted the
  // alert.
  return true;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
