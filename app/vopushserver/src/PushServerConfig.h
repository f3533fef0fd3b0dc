// The push server's own settings beside the common ones of ServerConfig:
// the Apple gateway it connects to, the two key passwords of the
// certificate pairs, the certificate root, and the periods and time-outs of
// the push queues.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VoPushServer {

class PushServerConfig {
 public:
  static PushServerConfig& instance();
  PushServerConfig(const PushServerConfig&) = delete;
  PushServerConfig& operator=(const PushServerConfig&) = delete;

  // Back to the built-in values; the certificate root below the settings
  // folder.
  void reset(const std::string& configPath);
  // Reads the push server's keys from the settings tree loaded last (its own
  // file) and applies the test seams of the periods.
  void readKeys(const std::string& configPath);

  std::string version = "5.0";
  // The gateway of the binary provider interface (ApnsHost, ApnsPort). Its
  // certificate must chain to ApnsCaFile (the system's trust store when
  // empty) or to a CA in the pair's folder, and name ApnsHost.
  std::string apnsHost = "gateway.push.apple.com";
  uint16_t apnsPort = 2195;
  std::string apnsCaFile;
  // The key passwords of the pair check and of the gateway connection
  // (CertCheckPassword, CertConnectPassword). Secrets: never logged.
  std::string certCheckPassword;
  std::string certConnectPassword;
  // <settings folder>/certs
  std::string certRoot;
  // How often each queue sends (4 s; WEX_TEST_PUSH_QUEUE_MS in tests).
  std::chrono::milliseconds queuePeriod{4000};
  // The limit of each connect, handshake and write to the gateway (10 s;
  // WEX_TEST_PUSH_IO_TIMEOUT_MS in tests).
  std::chrono::milliseconds ioTimeout{10000};

  // Fixed: notifications per run, waiting notifications per queue, the
  // largest certificate or key file an upload fetches.
  static constexpr std::size_t kRunSize = 20;
  static constexpr std::size_t kQueueLimit = 10000;
  static constexpr uint64_t kMaxPairFileBytes = 1 << 20;

 private:
  PushServerConfig() = default;
};

}  // namespace VoPushServer
}  // namespace TorvikServer
