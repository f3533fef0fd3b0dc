// The organisation server's own settings beside the shared ServerConfig:
// what the login reply and the token, SMS and password handlers read. Written
// during start-up before the listener opens; read-only afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/SubscribeRequest.h"

namespace TorvikServer {
namespace VOOrgServer {

class OrgSettings {
 public:
  static OrgSettings& instance();
  OrgSettings(const OrgSettings&) = delete;
  OrgSettings& operator=(const OrgSettings&) = delete;

  // A new random id per process, sent with every login reply.
  std::string instanceId;
  std::string version = "5.0";
  // 1: every login is taken to the tenant named "default".
  int64_t defaultMode = 0;
  int64_t scLen = 4000;
  int64_t loginParamValue = 240;
  // Secrets: never logged. Unset AccessTokenPassword refuses every access
  // token; WebAppSecret is shared with the tenants' web servers for the
  // token check; SmsSignSecret with the signed SMS gateway.
  std::string accessTokenPassword;
  std::string webAppSecret;
  std::string smsSignUrl = "http://127.0.0.1:9091/sms.php";
  std::string smsSignSecret;
  // The CA file trusted for HTTPS fetches; empty: the system's.
  std::string httpsCaFile;
  // Seconds an issued SMS code stays valid (WEX_TEST_SMS_VALIDITY_S shortens
  // it in a test process).
  int32_t smsCodeValidity = 120;
  // Wrong codes a login may try before the issued code is dropped.
  int32_t smsCodeTries = 5;
  // SMS requests (32, 35) one client address may make per window
  // (SmsRequestsPerAddress, 0: no limit; SmsAddressWindowSeconds).
  std::size_t smsRequestsPerAddress = 20;
  int64_t smsAddressWindowSeconds = 600;
  // What one subscription (768) may name and cause, as at the status server
  // (SubscriptionLimit, SubscribeNoticeLimit).
  WexCommon::SubscribeLimits subscribeLimits;

  // The key that relogin credentials are made with: lower-case hex
  // HMAC-SHA256, under a secret made anew at every start, of the tenant id
  // and the login upper-cased. A user's key names neither the instance nor
  // another user, so it forges no other login, and it dies with the process.
  std::string reloginKey(const std::string& tenantId, const std::string& login) const;
  // Makes the process's relogin secret and instance id (start-up; tests).
  void renewProcessSecrets();

  // The built-in key of what clients send or receive enciphered at login.
  std::string cipherKey() const;
  // The CA file for the HTTPS client, or null for the system's.
  const char* caFileOrNull() const { return httpsCaFile.empty() ? nullptr : httpsCaFile.c_str(); }

 private:
  OrgSettings();
  std::string reloginSecret_;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
