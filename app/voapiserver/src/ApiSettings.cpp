/*
 * Fills the one shared settings object from the loaded settings tree, with the member initialisers
 * as fallbacks. The text protocol's keys and bounds are collected in a separate structure and
 * handed over in one call at the end.
 */
#include "ApiSettings.h"

#include "common/ServerConfig.h"
#include "common/ServerImpl.h"
#include "wexxdtp/XdtpCipher.h"

namespace TorvikServer {
namespace VoApiServer {

using WexCommon::readSettingNumber;
using WexCommon::readSettingText;

ApiSettings& ApiSettings::instance() {
  static ApiSettings settings;
  return settings;
}

void ApiSettings::readKeys() {
  // A fresh object supplies the fallbacks, so a key that is absent on a later call returns to its
  // built-in default and not to the value read before.
  const ApiSettings defaults;
  Version = readSettingText("Version", defaults.Version);
  AdminReloadSeconds = readSettingNumber("AdminReloadSeconds", defaults.AdminReloadSeconds);
  AuthenWindowSeconds = readSettingNumber("AuthenWindowSeconds", defaults.AuthenWindowSeconds);
  AdminClearPasswords = readSettingNumber("AdminClearPasswords", 1) != 0;
  AdminFailureLimit = readSettingNumber("AdminFailureLimit", defaults.AdminFailureLimit);
  AdminFailureWindowSeconds =
      readSettingNumber("AdminFailureWindowSeconds", defaults.AdminFailureWindowSeconds);
  AvPeerSeconds = readSettingNumber("AvPeerSeconds", defaults.AvPeerSeconds);
  AvRateLimit = readSettingNumber("AvRateLimit", defaults.AvRateLimit);
  // Not read from the settings file. The test variable replaces 11027 only when it yields a
  // nonzero number of at most 65535; 70000, for example, leaves the default.
  UdpPort = defaults.UdpPort;
  if (const long long port = WexCommon::testPeriodMillis("WEX_TEST_UDP_PORT"))
    if (port <= 65535) UdpPort = static_cast<uint16_t>(port);

  // The structure's own initial values serve as the fallbacks for the keys below.
  WexNetIO4::XdtpSettings xdtp;
  xdtp.bodyKey = readSettingText("XdtpBodyKey", xdtp.bodyKey);
  xdtp.keyMapPassword = readSettingText("XdtpKeyMapPassword", xdtp.keyMapPassword);
  xdtp.headerKey = readSettingText("XdtpHeaderKey", xdtp.headerKey);
  xdtp.maxLineBytes = readSettingNumber("XdtpMaxLineBytes", xdtp.maxLineBytes);
  xdtp.maxHeaders = readSettingNumber("XdtpMaxHeaders", xdtp.maxHeaders);
  xdtp.maxContentLength = static_cast<long long>(
      readSettingNumber("XdtpMaxContentLength", static_cast<uint64_t>(xdtp.maxContentLength)));
  xdtp.maxKeyBytes = readSettingNumber("XdtpMaxKeyBytes", xdtp.maxKeyBytes);
  WexNetIO4::setXdtpSettings(xdtp);
}

}  // namespace VoApiServer
}  // namespace TorvikServer
