/*
 * Holds the process-wide push settings and reads them from the server configuration.
 * readPushSettings() only returns a filled copy; it takes effect once passed to setPushSettings(),
 * after which pushSettings() shows it to the senders.
 */
#include "PushSettings.h"

#include <cstdlib>
#include <mutex>

#include "common/ServerConfig.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

// Built on first use, so it does not depend on the order in which globals are initialized.
PushSettings& stored() {
  static PushSettings settings;
  return settings;
}

// Accepts a whole positive number and nothing else: "250" gives 250, while "250ms", "-5" and an
// empty value give 0, which callers take as not set.
long envMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return 0;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  return (end && *end == '\0' && n > 0) ? n : 0;
}

}  // namespace

// The package name and icon URL are not required for Huawei push to count as on.
bool PushSettings::huaweiOn() const {
  return !hwClientId.empty() && !hwClientSecret.empty() && !hwTokenUrl.empty() &&
         !hwPushUrl.empty();
}

bool PushSettings::jpushOn() const {
  return !jpushAppKey.empty() && !jpushMasterSecret.empty() && !jpushUrl.empty();
}

const PushSettings& pushSettings() { return stored(); }

void setPushSettings(const PushSettings& settings) { stored() = settings; }

PushSettings readPushSettings() {
  using WexCommon::readSettingText;
  PushSettings s;
  // Passing the member's current value as the fallback keeps its default when the setting is
  // absent.
  s.hwClientId = readSettingText("HwClientId", s.hwClientId);
  s.hwClientSecret = readSettingText("HwClientSecret", s.hwClientSecret);
  s.hwTokenUrl = readSettingText("HwTokenUrl", s.hwTokenUrl);
  s.hwPushUrl = readSettingText("HwPushUrl", s.hwPushUrl);
  s.hwAppPkgName = readSettingText("HwAppPkgName", s.hwAppPkgName);
  s.hwIconUrl = readSettingText("HwIconUrl", s.hwIconUrl);
  s.jpushAppKey = readSettingText("JPushAppKey", s.jpushAppKey);
  s.jpushMasterSecret = readSettingText("JPushMasterSecret", s.jpushMasterSecret);
  s.jpushUrl = readSettingText("JPushUrl", s.jpushUrl);
  s.caFile = readSettingText("PushCaFile", s.caFile);
  if (const long ms = envMillis("WEX_TEST_PUSH_HTTP_TIMEOUT_MS")) s.connectMs = s.transferMs = ms;
  if (const long ms = envMillis("WEX_TEST_HW_TOKEN_RETRY_MS")) s.tokenRetryMs = ms;
  return s;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
