/*
 * Fills the one process-wide settings object in layers: built-in values first, then the keys of
 * the loaded settings tree, and last an environment variable that can replace only the idle
 * period.
 */
#include "FileServerConfig.h"

#include <cstdlib>

#include "common/ServerConfig.h"

namespace TorvikServer {
namespace VoFileServer {

FileServerConfig& FileServerConfig::instance() {
  static FileServerConfig config;
  return config;
}

void FileServerConfig::reset(const std::string& programFolder) {
  dataFolder = programFolder + "/../data/file";
  version = "5.0";
  connPoolSize = 1;
  // The ull suffix makes the shift 64-bit: 4 << 30 is 4294967296, which a 32-bit int cannot hold.
  maxFileSize = 4ull << 30;
  transferIdle = std::chrono::milliseconds(120000);
  linkReadPauseBytes = 16ull << 20;
  uploadBlockBytes = 16ull << 20;
}

void FileServerConfig::readKeys(const std::string& programFolder) {
  using WexCommon::readSettingNumber;
  using WexCommon::readSettingText;
  // Runs before the reads because each one passes the member's current value as its default.
  reset(programFolder);
  version = readSettingText("Version", version);
  connPoolSize = readSettingNumber("ConnPoolSize", connPoolSize);
  dataFolder = readSettingText("DataPath", dataFolder);
  maxFileSize = readSettingNumber("MaxFileSize", maxFileSize);
  linkReadPauseBytes = readSettingNumber("LinkReadPauseBytes", linkReadPauseBytes);
  uploadBlockBytes = readSettingNumber("UploadBlockBytes", uploadBlockBytes);
  const uint64_t idleSeconds = readSettingNumber("TransferIdleSeconds", 120);
  // Zero falls back to 120 s, so 30 gives 30000 ms and 0 gives 120000 ms.
  transferIdle = std::chrono::milliseconds(1000 * (idleSeconds > 0 ? idleSeconds : 120));
  uint64_t ms = 0;
  const char* seam = std::getenv("WEX_TEST_TRANSFER_IDLE_MS");
  if (seam && WexCommon::parseUnsignedSetting(seam, ms) && ms > 0)
    transferIdle = std::chrono::milliseconds(ms);
}

}  // namespace VoFileServer
}  // namespace TorvikServer
