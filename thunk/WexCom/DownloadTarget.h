// Where a download's body goes: a temporary file beside the target, written
// in large blocks as the pieces arrive, renamed into place only when the
// body came whole (and removed otherwise). Progress notices, when asked
// for, come at every 1024 bytes written and at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace TorvikServer {
namespace WexCom {

class CXDTPRequest;

struct ProgressRequest {
  uint64_t owner = 0;  // 0: none
  int32_t option = 0;  // bit 4 asks for notices
  std::string name;
  std::string command;
  std::string userParam;
  bool wanted() const { return owner != 0 && (option & 4) != 0; }
};

// Sends one notice of a transfer.
void sendProgress(const ProgressRequest& request, uint64_t total, uint64_t done);

class DownloadTarget {
 public:
  DownloadTarget(std::string path, ProgressRequest progress);
  ~DownloadTarget();
  DownloadTarget(const DownloadTarget&) = delete;
  DownloadTarget& operator=(const DownloadTarget&) = delete;

  // The body's declared length, for the notices.
  void setTotal(uint64_t total) { total_ = total; }
  // False when the temporary file cannot be made or written.
  bool write(const char* bytes, std::size_t count);
  // Renames the whole body into place (an empty body gives an empty file).
  bool commit();
  // The end of a download whose reply came whole: a body the reply held
  // (its word does not stream) is written first; then commit.
  bool finish(const CXDTPRequest& reply);
  // Removes what was written.
  void abandon();
  uint64_t written() const { return written_; }

 private:
  bool open();
  bool flush();

  std::string path_;
  std::string temporary_;
  ProgressRequest progress_;
  int fd_ = -1;
  uint64_t total_ = 0;
  uint64_t written_ = 0;
  std::unique_ptr<char[]> block_;
  std::size_t blockUsed_ = 0;
  bool failed_ = false;
};

}  // namespace WexCom
}  // namespace TorvikServer
