// The file server's own settings beside the common ones of ServerConfig:
// the data folder of the stored files, the keys of vofileserver.conf that
// only this server reads, and the fixed sizes of the transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace VoFileServer {

class FileServerConfig {
 public:
  static FileServerConfig& instance();
  FileServerConfig(const FileServerConfig&) = delete;
  FileServerConfig& operator=(const FileServerConfig&) = delete;

  // Back to the built-in values; the data folder from the program folder.
  void reset(const std::string& programFolder);
  // Reads the file server's keys from the settings tree loaded last (the
  // server's own file) and applies the test seam of the idle period.
  void readKeys(const std::string& programFolder);

  std::string dataFolder;  // DataPath: program folder + "/../data/file"
  std::string version = "5.0";
  // Read and kept; the database pools take their size from DBPoolSize.
  uint64_t connPoolSize = 1;
  // Largest declared size an upload may have (MaxFileSize, 4 GiB).
  uint64_t maxFileSize = 4ull << 30;
  // A transfer with no frame (upload) or progress (download) for this long
  // ends (TransferIdleSeconds, 120 s; WEX_TEST_TRANSFER_IDLE_MS in tests).
  std::chrono::milliseconds transferIdle{120000};
  // A link is not read while this many bytes of its frames wait to be
  // handled (upload blocks not yet written), and read again once half of
  // them are (LinkReadPauseBytes, 16 MiB; 0: no pause).
  uint64_t linkReadPauseBytes = 16ull << 20;
  // Upload blocks held across the process (gathered for their write or
  // waiting for their digest) past which a run is written and digested at
  // once, not gathered (UploadBlockBytes, 16 MiB; 0: no bound).
  uint64_t uploadBlockBytes = 16ull << 20;

  // Fixed: bytes per download frame, read-ahead of a download, write
  // gathering of an upload.
  const int32_t sendPacketSize_ = 16384;
  const bool readCacheOn_ = true;
  const int32_t readCacheSize_ = 262144;
  const bool writeCacheOn_ = true;
  const int32_t writeCacheSize_ = 524288;
  // A download pauses while its link has this many bytes unsent.
  const uint64_t linkUnsentLimit_ = 262144;

 private:
  FileServerConfig() = default;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
