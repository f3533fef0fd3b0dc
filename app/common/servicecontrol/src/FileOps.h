// File helpers of the service layer: locks shared between processes and
// writes that a reader never sees half done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexService {

// An flock(2) on a lock file, held for the object's life. Blocking: the
// holders keep it for a few file operations only.
class FileLock {
 public:
  FileLock(const std::string& path, bool exclusive);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // False (with the error) when the lock file could not be opened.
  bool held(uint32_t& error) const;

 private:
  int fd_ = -1;
  int errno_ = 0;
};

// Writes all of data, again after EINTR; false with errno set on another
// failure. Only write(2) and errno: safe in a forked child and in a signal
// handler.
bool writeAll(int fd, const void* data, std::size_t size);
// Writes through a temporary file in the same folder and renames it over the
// target; with flush the data and the folder entry reach the disk first.
bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode,
                     bool flush, uint32_t& error);
bool readWholeFile(const std::string& path, std::string& out);
// Creates the folder and its parents (mode 0755); true when it exists after.
bool makeFolders(const std::string& path, uint32_t& error);
std::string parentFolder(const std::string& path);

}  // namespace WexService
}  // namespace TorvikServer
