// Where the status server's HTTPS pushes go and with which credentials: the
// Huawei push OAuth token and send endpoints, the JPush endpoint, the trust
// for both, and the time-outs of their calls. Read from the settings file at
// start-up, before any push can run, and only read afterwards.
#pragma once

#include <string>

namespace TorvikServer {
namespace VOStatusServer {

struct PushSettings {
  std::string hwClientId;
  std::string hwClientSecret;  // a secret: never logged
  std::string hwTokenUrl = "https://login.vmall.com/oauth2/token";
  std::string hwPushUrl = "https://api.push.hicloud.com/pushsend.do";
  std::string hwAppPkgName;
  std::string hwIconUrl;
  std::string jpushAppKey;
  std::string jpushMasterSecret;  // a secret: never logged
  std::string jpushUrl = "https://api.jpush.cn/v3/push";
  // The CA file the services' certificates are checked against; empty: the
  // system's trust store.
  std::string caFile;
  long connectMs = 10000;
  long transferMs = 12000;
  // The retry of a failed token request.
  long tokenRetryMs = 5000;

  // A sender without its endpoints or credentials is off.
  bool huaweiOn() const;
  bool jpushOn() const;
};

const PushSettings& pushSettings();
void setPushSettings(const PushSettings& settings);

// The keys HwClientId, HwClientSecret, HwTokenUrl, HwPushUrl, HwAppPkgName,
// HwIconUrl, JPushAppKey, JPushMasterSecret, JPushUrl and PushCaFile of the
// settings tree (absent: the defaults above), then the test seams
// WEX_TEST_PUSH_HTTP_TIMEOUT_MS (both time-outs of every push call) and
// WEX_TEST_HW_TOKEN_RETRY_MS.
PushSettings readPushSettings();

}  // namespace VOStatusServer
}  // namespace TorvikServer
