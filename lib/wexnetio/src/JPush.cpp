#include "JPush.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {
namespace {

using Json = nlohmann::ordered_json;  // members in the order the service documents them

std::once_flag curlGlobalOnce;

struct EasyHandle {
  EasyHandle() : curl(curl_easy_init()) {}
  ~EasyHandle() {
    if (curl) curl_easy_cleanup(curl);
    if (headers) curl_slist_free_all(headers);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  CURL* curl;
  curl_slist* headers = nullptr;
};

// Text that is not valid UTF-8 is sent with its bad bytes replaced rather
// than refused: a push with one odd character beats no push.
std::string dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string formEscape(CURL* curl, const std::string& text) {
  char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

std::string md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr)) return {};
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string url(const JPush::Endpoint& e, const char* path) {
  return e.scheme + "://" + e.host + ":" + std::to_string(e.port) + path;
}

const std::string& orDefault(const std::string& given, const std::string& fallback) {
  return given.empty() ? fallback : given;
}

bool transfer(EasyHandle& handle, const std::string& target, const std::string& body,
              const JPush::Settings& s, bool tls) {
  CURL* curl = handle.curl;
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(curl, option, value);
  };
  set(CURLOPT_URL, target.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_POST, 1L);
  set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set(CURLOPT_POSTFIELDS, body.data());
  if (handle.headers) set(CURLOPT_HTTPHEADER, handle.headers);
  if (s.connectTimeoutMs > 0) set(CURLOPT_CONNECTTIMEOUT_MS, s.connectTimeoutMs);
  if (s.transferTimeoutMs > 0) set(CURLOPT_TIMEOUT_MS, s.transferTimeoutMs);
  if (tls) {
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.caFile.empty()) {
      set(CURLOPT_CAINFO, s.caFile.c_str());
      set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
  }
  if (rc == CURLE_OK) rc = curl_easy_perform(curl);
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
  std::call_once(curlGlobalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EasyHandle handle;
  if (!handle.curl) return false;
  const Settings s = settings();
  const std::string& key = orDefault(appKey, s.appKey);
  const std::string& secret = orDefault(masterSecret, s.masterSecret);

  // The service checks the code against the values as it decodes them, so
  // the digest takes the alias unescaped.
  const std::string code = md5Hex(s.sendNo + "3" + alias + secret);
  const Json content = {
      {"n_content", message},
      {"n_extras",
       {{"ios", {{"badge", badge}, {"sound", "default"}, {"content-available", 1}}},
        {"user_param_1", "value1"},
        {"user_param_2", "value2"}}}};
  CURL* curl = handle.curl;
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
  std::call_once(curlGlobalOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  EasyHandle handle;
  if (!handle.curl) return false;
  const Settings s = settings();
  const std::string& key = orDefault(appKey, s.appKey);
  const std::string& secret = orDefault(masterSecret, s.masterSecret);
  const std::string& receiver = orDefault(alias, s.alias);

  const std::string credentials = key + ":" + secret;
  const std::string authorization =
      "Authorization: Basic " +
      WexUtils::Utils::instance().base64Encode(
          reinterpret_cast<const unsigned char*>(credentials.data()),
          static_cast<int32_t>(credentials.size()), false);
  for (const std::string& h : {authorization, std::string("Content-Type: application/json")}) {
    curl_slist* next = curl_slist_append(handle.headers, h.c_str());
    if (!next) return false;
    handle.headers = next;
  }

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
