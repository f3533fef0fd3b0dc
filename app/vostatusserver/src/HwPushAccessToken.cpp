/*
 * Fetches an access token over HTTP, keeps it until it runs out and sends pushes with it. Push
 * copies a valid token under mutex_, calling refreshToken first if there is none, and posts the
 * message without the lock. When a token request fails, the state becomes kRetrying and a timer on
 * the push workers repeats the request until a token is stored; pushes return false meanwhile. The
 * token, its times and the state are guarded by mutex_, and methods ending in Locked expect the
 * caller to hold it.
 */
#include "HwPushAccessToken.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "PushSettings.h"
#include "PushText.h"
#include "PushWorkers.h"
#include "wexnetio/HttpRequest.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

constexpr std::size_t kMaxBody = 4095;

WexUtils::Utils& utils() { return WexUtils::Utils::instance(); }

std::string quoted(const std::string& text) { return "\"" + jsonStringContents(text) + "\""; }

}  // namespace

HwPushAccessToken& HwPushAccessToken::instance() {
  static HwPushAccessToken token;
  return token;
}

HwPushAccessToken::HwPushAccessToken() = default;

HwPushAccessToken::~HwPushAccessToken() = default;

// Takes the larger of "300 seconds early" and "half the time", so a short-lived token is not used
// up by the margin: 3600 gives 3300, while 400 gives 200 and not 100. The two meet at 600. The
// result is clamped to the 32-bit range before the cast.
int32_t HwPushAccessToken::lifetimeOf(int64_t expiresIn) {
  const int64_t seconds = std::max(expiresIn - 300, expiresIn / 2);
  return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(seconds, INT32_MAX), INT32_MIN));
}

// Allows under ten seconds beyond the lifetime: obtained at 1000 with lifetime 3300, a token is
// valid at 4309 and no longer at 4310. The sum is done in 64 bits because two large 32-bit values
// could overflow.
bool HwPushAccessToken::tokenValid(int state, int32_t obtained, int32_t lifetime, int32_t now) {
  return state == kTokenSet &&
         static_cast<int64_t>(obtained) + lifetime - now + 10 > 0;
}

bool HwPushAccessToken::validLocked() const {
  return tokenValid(state_, obtained_, lifetime_, utils().DateTimeSeconds());
}

int HwPushAccessToken::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::string HwPushAccessToken::UrlEncode(const std::string& text) { return formUrlEncode(text); }

// Reads token_, so the caller must hold mutex_; locking here would deadlock setTokenLocked. The
// JSON member is masked separately because a reply may carry a token that has not been stored in
// token_. Encoded forms are listed as well, since they can differ from the plain text.
std::string HwPushAccessToken::masked(const std::string& text) const {
  const PushSettings& s = pushSettings();
  return maskSecrets(maskJsonMember(text, "access_token"),
                     {token_, UrlEncode(token_), s.hwClientSecret, UrlEncode(s.hwClientSecret)});
}

// Both values are encoded because a "&", "=" or "+" in them would otherwise change how the form is
// split.
std::string HwPushAccessToken::tokenRequestBody(const std::string& clientSecret,
                                                const std::string& clientId) {
  return "grant_type=client_credentials&client_secret=" + UrlEncode(clientSecret) +
         "&client_id=" + UrlEncode(clientId);
}

// Builds the JSON from the inside out. Each variable text is escaped for JSON first, and the
// finished payload is then encoded as one form field; the order must stay, since the receiver
// undoes the form encoding before it parses the JSON.
std::string HwPushAccessToken::pushBody(const std::string& registrationId, const std::string& alert,
                                        const std::string& token, const std::string& packageName,
                                        const std::string& iconUrl, int64_t nowSeconds) {
  const std::string deviceTokens = "[ " + quoted(registrationId) + "]";
  const std::string body = "{\"title\" : \"新消息\", \"content\" : " + quoted(alert) + "}";
  const std::string param = "{ \"appPkgName\" : " + quoted(packageName) + " }";
  const std::string action = "{ \"type\" : \"3\", \"param\" : " + param + "}";
  const std::string message =
      "{ \"type\" : \"3\", \"action\" : " + action + ", \"body\" : " + body + "}";
  const std::string ext = "{ \"icon\" :  " + quoted(iconUrl) + " }";
  const std::string hps = "{\"msg\" : " + message + ", \"ext\" : " + ext + " }";
  const std::string payload = "{\"hps\" : " + hps + "}";
  return "access_token=" + UrlEncode(token) + "&nsp_svc=" + UrlEncode("openpush.message.api.send") +
         "&nsp_ts=" + std::to_string(nowSeconds) + "&device_token_list=" + UrlEncode(deviceTokens) +
         "&payload=" + UrlEncode(payload);
}

std::string HwPushAccessToken::pushUrl(const std::string& endpoint, const std::string& clientId) {
  return endpoint + "?nsp_ctx=" + UrlEncode("{\"ver\":\"1\",\"appId\":" + quoted(clientId) + "}");
}

// The lock is released before refreshToken, which takes the same non-recursive mutex. The token is
// checked again afterwards because the refresh may have failed, and it is copied so that the slow
// post holds up no other push.
bool HwPushAccessToken::Push(const std::string& registrationId, const std::string& alert) {
  if (!pushSettings().huaweiOn()) return false;
  std::string token;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (validLocked()) token = token_;
  }
  if (token.empty()) {
    refreshToken();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!validLocked()) return false;
    token = token_;
  }
  return PushMessage(registrationId, alert, token);
}

void HwPushAccessToken::refreshToken() {
  // Held through the request: the pushes that need the token wait for it
  // rather than each asking for one.
  std::lock_guard<std::mutex> lock(mutex_);
  // A push that waited for the lock while another one fetched the token leaves here. In kRetrying
  // the timer owns the next attempt, so no second request is started.
  if (state_ == kRetrying || validLocked()) return;
  if (state_ == kNoToken || state_ == kTokenSet) {
    state_ = kRequesting;
    const PushSettings& s = pushSettings();
    std::string reply;
    if (HttpPost(s.hwTokenUrl, tokenRequestBody(s.hwClientSecret, s.hwClientId), reply)) {
      // Leaves the state at kTokenSet or kRetrying, so an unusable reply arms the timer just as a
      // failed request does.
      setTokenLocked(reply);
      if (state_ == kTokenSet) return;
    } else {
      utils().writeLog(WexUtils::WARN, "refreshToken() error");
      state_ = kRetrying;
    }
  }
  if (state_ == kRetrying) armTimerLocked();
}

// Needs mutex_ held. The timer is made at the first failure and reused; setting a new expiry
// cancels a wait still pending, whose handler then ends with operation_aborted.
void HwPushAccessToken::armTimerLocked() {
  if (!timer_) timer_ = std::make_unique<boost::asio::steady_timer>(PushWorkers::instance().executor());
  timer_->expires_after(std::chrono::milliseconds(pushSettings().tokenRetryMs));
  timer_->async_wait([this](const boost::system::error_code& e) { onRefreshTimer(e); });
}

// Unlike refreshToken, this sends the request without the lock, so pushes fail at once during a
// retry and do not wait. The state is therefore checked twice: before the request to save it, and
// after it because SetToken or resetForTest may have changed the state meanwhile.
void HwPushAccessToken::onRefreshTimer(const boost::system::error_code& error) {
  if (error == boost::asio::error::operation_aborted) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != kRetrying) return;
  }
  const PushSettings& s = pushSettings();
  std::string reply;
  const bool done = HttpPost(s.hwTokenUrl, tokenRequestBody(s.hwClientSecret, s.hwClientId), reply);
  std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != kRetrying) return;
  if (done) {
    setTokenLocked(reply);
    if (state_ != kRetrying) return;
  } else {
    utils().writeLog(WexUtils::WARN, "refreshToken() error");
  }
  // Reached after a failed request or an unusable reply, both with the state still kRetrying.
  armTimerLocked();
}

void HwPushAccessToken::SetToken(const std::string& reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  setTokenLocked(reply);
}

// Needs mutex_ held. Any reply that does not parse, has a member of the wrong type or lacks a
// token ends in kRetrying, where tokenValid refuses whatever token_ holds.
void HwPushAccessToken::setTokenLocked(const std::string& reply) {
  try {
    const nlohmann::json json = nlohmann::json::parse(reply);
    obtained_ = utils().DateTimeSeconds();
    token_ = json.value("access_token", std::string());
    const auto expires = json.find("expires_in");
    int64_t seconds = 0;
    // The lifetime is accepted as a number or as a string. If it is missing, seconds stays 0 and
    // the token counts as valid for less than ten seconds.
    if (expires != json.end())
      seconds = expires->is_string() ? std::strtoll(expires->get<std::string>().c_str(), nullptr, 10)
                                     : expires->get<int64_t>();
    lifetime_ = lifetimeOf(seconds);
    if (!token_.empty()) {
      state_ = kTokenSet;
      return;
    }
    state_ = kRetrying;
    utils().writeLog(WexUtils::WARN, "HwPushAccessToken::SetToken, strRet : %s", masked(reply));
  } catch (const std::exception& e) {
    state_ = kRetrying;
    utils().writeLog(WexUtils::WARN, "HwPushAccessToken::SetToken err: %s, strRet : %s",
                     std::string(e.what()), masked(reply));
  } catch (...) {
    state_ = kRetrying;
    utils().writeLog(WexUtils::WARN, "HwPushAccessToken::SetToken err: ..., strRet : %s",
                     masked(reply));
  }
}

bool HwPushAccessToken::PushMessage(const std::string& registrationId, const std::string& alert,
                                    const std::string& token) {
  const PushSettings& s = pushSettings();
  // Declared outside the try so that the handlers can log how far the push got.
  std::string body, url, response;
  try {
    body = pushBody(registrationId, alert, token, s.hwAppPkgName, s.hwIconUrl,
                    utils().DateTimeSeconds());
    url = pushUrl(s.hwPushUrl, s.hwClientId);
    return HttpPost(url, body, response);
  } catch (const std::exception& e) {
    // The body carries the token in its encoded form, so masking the plain text alone could leave
    // it in the log.
    const std::vector<std::string> secrets = {token, UrlEncode(token)};
    utils().writeLog(WexUtils::WARN,
                     "HwPushAccessToken::PushMessage err: %s, postBody : %s, postUrl : %s, strRet : %s",
                     std::string(e.what()), maskSecrets(body, secrets), url, response);
    return false;
  } catch (...) {
    const std::vector<std::string> secrets = {token, UrlEncode(token)};
    utils().writeLog(WexUtils::WARN,
                     "HwPushAccessToken::PushMessage err: ..., postBody : %s, postUrl : %s, strRet : %s",
                     maskSecrets(body, secrets), url, response);
    return false;
  }
}

// True means that post() returned 0; the response is handed back without being examined, so
// callers that care about its content must read it. Bodies over kMaxBody bytes, counted after
// encoding, are refused without a request or a log line.
bool HwPushAccessToken::HttpPost(const std::string& url, const std::string& body,
                                 std::string& response) {
  if (body.size() > kMaxBody) return false;
  const PushSettings& s = pushSettings();
  WexNetIO::HttpRequest::PostCall call;
  // Only a pointer is passed, so the settings string must stay unchanged until post() returns.
  call.caFile = s.caFile.c_str();
  call.connectMs = s.connectMs;
  call.transferMs = s.transferMs;
  const int rc = WexNetIO::HttpRequest::instance().post(url, body, call, response);
  if (rc != 0) {
    const std::string text = WexNetIO::HttpRequest::errorText(rc);
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", text.c_str());
    utils().writeLog(WexUtils::WARN, "curl_easy_perform() failed: %s", text);
    return false;
  }
  return true;
}

void HwPushAccessToken::resetForTest() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A handler that is already queued can still run after the cancel; it then finds the state is
  // not kRetrying and ends.
  if (timer_) timer_->cancel();
  token_.clear();
  lifetime_ = 0;
  obtained_ = 0;
  state_ = kNoToken;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
