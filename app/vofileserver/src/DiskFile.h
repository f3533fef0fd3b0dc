// The stored files on disk: open, read, write and delete at 64-bit offsets,
// paths taken as bytes. Files are shared between the transfers of this
// process the way the platform the protocol comes from shares them: a file
// open for writing (created, or opened read-write) is held by that one
// opener alone, a file open for reading may have other readers but no
// writer, and a file anyone holds cannot be deleted. The check and the
// open happen under one lock, so a refused open changes nothing on disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace TorvikServer {
namespace VoFileServer {

class DiskFile;
// The shared holder of an open file; the last release closes it.
using DiskFilePtr = std::shared_ptr<DiskFile>;

// Why an open or a delete failed.
enum class DiskResult {
  kOk,
  kExists,   // create: the path is taken
  kMissing,  // no such file (or its folder)
  kBusy,     // refused by a holder of the file
  kFailed,   // any other failure
};

class DiskFile {
 public:
  ~DiskFile();
  DiskFile(const DiskFile&) = delete;
  DiskFile& operator=(const DiskFile&) = delete;

  const std::string& path() const { return path_; }
  bool writable() const { return writable_; }
  // The file position of the next read or write.
  int64_t position() const { return position_; }

 private:
  friend DiskFilePtr openDiskFile(const std::string&, int, bool, DiskResult*);
  DiskFile(int fd, std::string key, std::string path, bool writable);

  friend bool SeekDiskFile(const DiskFilePtr&, int64_t);
  friend bool ReadDiskFile(const DiskFilePtr&, void*, std::size_t, std::size_t&);
  friend bool WriteDiskFile(const DiskFilePtr&, const void*, std::size_t, std::size_t&);
  friend bool WriteDiskFilePieces(const DiskFilePtr&, const std::vector<std::string>&, std::size_t&);
  friend int64_t GetDiskFileSize(const DiskFilePtr&);

  const int fd_;
  const std::string key_;  // the canonical path in the share registry
  const std::string path_;
  const bool writable_;
  int64_t position_ = 0;
};

// A new file for reading and writing, its missing folders created first.
// It never replaces a file: a taken path gives kExists.
DiskFilePtr CreateDiskFile(const std::string& path, DiskResult* result = nullptr);
// An existing file for reading.
DiskFilePtr OpenDiskFileRead(const std::string& path, DiskResult* result = nullptr);
// An existing file for reading and writing.
DiskFilePtr OpenDiskFileReadWrite(const std::string& path, DiskResult* result = nullptr);
// Deletes the file; refused (kBusy) while any transfer holds it.
DiskResult DeleteDiskFile(const std::string& path);
// Whether the path names a file-system entry of any kind.
bool DiskFileExists(const std::string& path);
// Size in bytes; -1 for an empty holder or a failed query.
int64_t GetDiskFileSize(const DiskFilePtr& file);
// Sets the position from the start; false for an empty holder or a
// negative offset.
bool SeekDiskFile(const DiskFilePtr& file, int64_t offset);
// Reads up to count bytes at the position and moves it on; false on failure.
bool ReadDiskFile(const DiskFilePtr& file, void* buffer, std::size_t count, std::size_t& done);
// Writes count bytes at the position and moves it on; false on failure or
// for a file opened for reading.
bool WriteDiskFile(const DiskFilePtr& file, const void* data, std::size_t count,
                   std::size_t& done);
// Writes the pieces one after another at the position, as one write would,
// and moves it on; false on failure or for a file opened for reading.
bool WriteDiskFilePieces(const DiskFilePtr& file, const std::vector<std::string>& pieces, std::size_t& done);
// Lets go of the caller's holder (the file closes with its last holder).
void CloseDiskFile(DiskFilePtr& file);

}  // namespace VoFileServer
}  // namespace TorvikServer
