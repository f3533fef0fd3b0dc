// The status server's Huawei push client: the OAuth access token got with
// the configured credentials, renewed when it runs out, re-requested every
// few seconds while the last request failed, and the push of one message
// through the service's form interface. Runs on the push workers.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace TorvikServer {
namespace VOStatusServer {

class HwPushAccessToken {
 public:
  enum State { kNoToken = 0, kRequesting = 1, kTokenSet = 2, kRetrying = 3 };

  static HwPushAccessToken& instance();
  HwPushAccessToken();
  ~HwPushAccessToken();
  HwPushAccessToken(const HwPushAccessToken&) = delete;
  HwPushAccessToken& operator=(const HwPushAccessToken&) = delete;

  // Pushes the alert to the device; true when the exchange with the
  // service completed, false when Huawei push is off, no valid token could
  // be had or the request failed (the caller then tries JPush).
  bool Push(const std::string& registrationId, const std::string& alert);
  void refreshToken();
  // Takes a token reply ("access_token", "expires_in" in seconds).
  void SetToken(const std::string& reply);
  bool PushMessage(const std::string& registrationId, const std::string& alert,
                   const std::string& token);
  // One form POST with the push time-outs; a body over 4,095 bytes is not
  // sent.
  bool HttpPost(const std::string& url, const std::string& body, std::string& response);
  void onRefreshTimer(const boost::system::error_code& error);

  static std::string UrlEncode(const std::string& text);
  // Seconds a token given for expiresIn seconds is used: the larger of
  // expiresIn - 300 and half of expiresIn.
  static int32_t lifetimeOf(int64_t expiresIn);
  // The token is valid while obtained + lifetime - now + 10 > 0.
  static bool tokenValid(int state, int32_t obtained, int32_t lifetime, int32_t now);

  // The form body of the token request.
  static std::string tokenRequestBody(const std::string& clientSecret, const std::string& clientId);
  // The form body and URL of a push.
  static std::string pushBody(const std::string& registrationId, const std::string& alert,
                              const std::string& token, const std::string& packageName,
                              const std::string& iconUrl, int64_t nowSeconds);
  static std::string pushUrl(const std::string& endpoint, const std::string& clientId);

  int state() const;
  // Test seam: back to no token, the retry timer cancelled.
  void resetForTest();

 private:
  bool validLocked() const;
  void setTokenLocked(const std::string& reply);
  void armTimerLocked();
  // The texts that must never reach a log line.
  std::string masked(const std::string& text) const;

  mutable std::mutex mutex_;
  std::string token_;
  int32_t lifetime_ = 0;
  int32_t obtained_ = 0;
  int state_ = kNoToken;
  std::unique_ptr<boost::asio::steady_timer> timer_;
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
