/*
 * Builds the two kinds of push request and posts them with libcurl. Both calls take a copy of the
 * settings, fill in what the caller left empty, build the body and pass it to transfer(), which
 * blocks until the exchange ends. Version 2 proves the secret with a digest inside the form,
 * version 3 with a Basic authorization header.
 */
#include "JPush.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "CurlCall.h"
#include "wexnetio/HttpRequest.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {
namespace {

using Json = nlohmann::ordered_json;  // members in the order the service documents them

// Text that is not valid UTF-8 is sent with its bad bytes replaced rather
// than refused: a push with one odd character beats no push.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string formEscape(CURL* curl, const std::string& text) {
  // Turns "a&b=1" into "a%26b%3D1", so a value cannot break up the form. The buffer is libcurl's
  // and goes back through curl_free.
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string url(const JPush::Endpoint& e, const char* path) {
  return e.scheme + "://" + e.host + ":" + std::to_string(e.port) + path;
}

const std::string& orDefault(const std::string& given, const std::string& fallback) {
  // Returns a reference to one of its arguments, so both must outlive the result; the push calls
  // pass their parameters and a local Settings.
  return given.empty() ? fallback : given;
}

// The reply is left to libcurl's default output, the standard output.
bool transfer(CurlHandle& handle, const std::string& target, const std::string& body,
              const JPush::Settings& s, bool tls) {
  CurlCall call;
  call.url = &target;
  call.body = &body;
  call.tls = tls;
  // Points into s, which must therefore stay alive until the transfer is done.
  call.caFile = s.caFile.c_str();
  // Zero or less leaves libcurl's own, which is what 0 asks of it.
  call.connectMs = std::max(0L, s.connectTimeoutMs);
  call.transferMs = std::max(0L, s.transferTimeoutMs);
  const CURLcode rc = performCurlCall(handle, call);
  if (rc != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(rc));
    return false;
  }
  return true;
}

}  // namespace

JPush& JPush::instance() {
  static JPush push;
  return push;
}

JPush::JPush() = default;
JPush::~JPush() = default;

JPush::Settings JPush::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void JPush::setSettings(const Settings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
}

bool JPush::pushV2(const std::string& appKey, const std::string& masterSecret,
                   const std::string& alias, const std::string& message, uint64_t badge) const {
  CurlHandle handle;
  if (!handle.get()) return false;
  // One snapshot serves the whole push: setSettings() during it affects only later pushes, and the
  // lock is not held over the network.
  const Settings s = settings();
  const std::string& key = orDefault(appKey, s.appKey);
  const std::string& secret = orDefault(masterSecret, s.masterSecret);

  // The service checks the code against the values as it decodes them, so
  // the digest takes the alias unescaped.
  std::string code = s.sendNo + "3" + alias + secret;
  // The order is send number, receiver type, alias, secret, and the "3" must match receiver_type
  // in the body. Send number 100000001, alias "u7" and secret "S" give the text "1000000013u7S" to
  // digest.
  WexUtils::Utils::instance().MD5Encrypt(code);
  const Json content = {
      {"n_content", message},
      {"n_extras",
       {{"ios", {{"badge", badge}, {"sound", "default"}, {"content-available", 1}}},
        {"user_param_1", "value1"},
        {"user_param_2", "value2"}}}};
  CURL* curl = handle.get();
  // The content is JSON text inside a form field, so it is serialized first and escaped after.
  const std::string body = "sendno=" + formEscape(curl, s.sendNo) +
                           "&app_key=" + formEscape(curl, key) +
                           "&receiver_type=3"
                           "&receiver_value=" + formEscape(curl, alias) +
                           "&verification_code=" + code +
                           "&msg_type=1"
                           "&msg_content=" + formEscape(curl, dump(content)) +
                           "&send_description=CC"
                           "&platform=ios"
                           "&apns_production=1"
                           "&time_to_live=3600";
  return transfer(handle, url(s.v2, "/v2/push"), body, s, s.v2.scheme == "https");
}

bool JPush::pushV3(const std::string& appKey, const std::string& masterSecret,
                   const std::string& alias, const std::string& alert,
                   const std::string& badge) const {
  CurlHandle handle;
  if (!handle.get()) return false;
  const Settings s = settings();
  const std::string& key = orDefault(appKey, s.appKey);
  const std::string& secret = orDefault(masterSecret, s.masterSecret);
  const std::string& receiver = orDefault(alias, s.alias);

  // Both headers have to be on the handle before transfer() runs; if one cannot be added, the push
  // ends here unsent and without a message.
  for (const std::string& h : {basicAuthorization(key, secret),
                               std::string("Content-Type: application/json")})
    if (!handle.appendHeader(h)) return false;

  // Braced lists made up of name and value pairs become objects, and Json::array marks the real
  // arrays. The badge goes as a string here, as a number in version 2. The send number is parsed
  // from its leading digits: "12ab" gives 12, and text without any gives 0.
  const Json body = {
      {"platform", Json::array({"ios"})},
      {"audience", {{"alias", Json::array({receiver})}}},
      {"notification", {{"ios", {{"alert", alert}, {"sound", "default"}, {"badge", badge}}}}},
      {"options",
       {{"time_to_live", 3600}, {"sendno", std::strtoull(s.sendNo.c_str(), nullptr, 10)}}}};
  return transfer(handle, url(s.v3, "/v3/push"), dump(body), s, s.v3.scheme == "https");
}

}  // namespace WexNetIO
}  // namespace TorvikServer
