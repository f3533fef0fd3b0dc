/*
 * Holds the process-wide settings object and fills it in two stages. reset puts in the built-in
 * values, and readKeys calls it first and then lays the loaded settings tree and the test periods
 * over them.
 */
#include "PushServerConfig.h"

#include "common/ServerConfig.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VoPushServer {

PushServerConfig& PushServerConfig::instance() {
  static PushServerConfig config;
  return config;
}

void PushServerConfig::reset(const std::string& configPath) {
  version = "5.0";
  apnsHost = "gateway.push.apple.com";
  apnsPort = 2195;
  apnsCaFile.clear();
  certCheckPassword.clear();
  certConnectPassword.clear();
  certRoot = configPath + "/certs";
  queuePeriod = std::chrono::milliseconds(4000);
  ioTimeout = std::chrono::milliseconds(10000);
}

void PushServerConfig::readKeys(const std::string& configPath) {
  using WexCommon::readSettingNumber;
  using WexCommon::readSettingText;
  reset(configPath);
  version = readSettingText("Version", version);
  apnsHost = readSettingText("ApnsHost", apnsHost);
  // Only the low 16 bits are kept, so the value always fits the port: 67731 becomes 2195.
  apnsPort = static_cast<uint16_t>(readSettingNumber("ApnsPort", apnsPort) & 0xFFFF);
  apnsCaFile = readSettingText("ApnsCaFile", "");
  certCheckPassword = readSettingText("CertCheckPassword", "");
  certConnectPassword = readSettingText("CertConnectPassword", "");
  // A result of 0 leaves the built-in 4 s from reset in place.
  if (const long long ms = WexCommon::testPeriodMillis("WEX_TEST_PUSH_QUEUE_MS"))
    queuePeriod = std::chrono::milliseconds(ms);
  if (const long long ms = WexCommon::testPeriodMillis("WEX_TEST_PUSH_IO_TIMEOUT_MS"))
    ioTimeout = std::chrono::milliseconds(ms);
}

}  // namespace VoPushServer
}  // namespace TorvikServer
