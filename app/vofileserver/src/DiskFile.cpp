/*
 * Opens, reads, writes and deletes files through POSIX calls, and keeps a process-wide registry of
 * who holds which file. The three open functions go through openDiskFile, which checks the
 * registry, opens and registers under one lock; the DiskFile destructor closes the descriptor and
 * takes the holder out again. Reads and writes give the kernel an explicit offset from the
 * DiskFile's own position and carry on after short transfers. No lock guards that position, so
 * threads sharing one DiskFile must take turns.
 */
#include "DiskFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoFileServer {

namespace {

// A writer excludes readers and other writers. An entry exists only while someone holds the file,
// so its mere presence is enough for DeleteDiskFile to refuse.
struct Holders {
  int readers = 0;
  bool writer = false;
};

// Who holds which file, by canonical path: every open and delete of a
// stored file checks and changes it under its lock.
struct ShareRegistry {
  std::mutex mutex;
  std::map<std::string, Holders> files;
};

ShareRegistry& registry() {
  static ShareRegistry r;
  return r;
}

DiskResult fromErrno(int error) {
  switch (error) {
    case EEXIST:
      return DiskResult::kExists;
    case ENOENT:
    case ENOTDIR:
      return DiskResult::kMissing;
    default:
      return DiskResult::kFailed;
  }
}

// realpath resolves links, "." and "..", so different spellings of a path share one registry key.
// It fails for a path that does not exist and leaves the reason in errno, which callers read
// straight after.
bool canonical(const std::string& path, std::string& out) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return false;
  out = resolved;
  return true;
}

void setResult(DiskResult* result, DiskResult value) {
  if (result) *result = value;
}

}  // namespace

// Takes over the descriptor. The holder must already be counted under key, because the destructor
// takes it out.
DiskFile::DiskFile(int fd, std::string key, std::string path, bool writable)
    : fd_(fd), key_(std::move(key)), path_(std::move(path)), writable_(writable) {}

DiskFile::~DiskFile() {
  ::close(fd_);
  // The descriptor is closed before the entry goes, so whoever next finds the file free does not
  // overlap with this holder.
  ShareRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto it = r.files.find(key_);
  if (it == r.files.end()) return;
  if (writable_)
    it->second.writer = false;
  else
    --it->second.readers;
  if (!it->second.writer && it->second.readers <= 0) r.files.erase(it);
}

DiskFilePtr openDiskFile(const std::string& path, int flags, bool writable, DiskResult* result) {
  std::string key;
  const bool creating = (flags & O_CREAT) != 0;
  if (creating) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    if (!folder.empty() && !WexUtils::Utils::instance().createPathDirs(folder)) {
      setResult(result, DiskResult::kFailed);
      return nullptr;
    }
    std::string realFolder;
    if (!canonical(folder.empty() ? "/" : folder, realFolder)) {
      setResult(result, fromErrno(errno));
      return nullptr;
    }
    // The new file cannot be resolved yet, so its folder is, and the name is added: for
    // "/a/b/f.bin" the folder is "/a/b" and the name "f.bin"; a bare "f.bin" uses the current
    // folder.
    key = realFolder + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  } else if (!canonical(path, key)) {
    setResult(result, fromErrno(errno));
    return nullptr;
  }

  ShareRegistry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const auto held = r.files.find(key);
  if (held != r.files.end()) {
    // An entry means at least one holder: a writer is refused by any of them, a reader only by a
    // writer.
    const bool refused = writable || held->second.writer;
    if (refused) {
      setResult(result, creating ? DiskResult::kExists : DiskResult::kBusy);
      return nullptr;
    }
  }
  // O_CLOEXEC keeps the descriptor out of programs this process starts. The mode counts only when
  // a file is created, and the umask narrows it.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    setResult(result, fromErrno(errno));
    return nullptr;
  }
  struct stat st {};
  // A folder can be opened for reading too, so anything but a regular file is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    setResult(result, DiskResult::kFailed);
    return nullptr;
  }
  // Registered only after the open succeeded, so a failed one leaves no entry behind that would
  // block the file.
  Holders& h = r.files[key];
  if (writable)
    h.writer = true;
  else
    ++h.readers;
  setResult(result, DiskResult::kOk);
  return DiskFilePtr(new DiskFile(fd, key, path, writable));
}

DiskFilePtr CreateDiskFile(const std::string& path, DiskResult* result) {
  // O_EXCL makes the system itself refuse a taken path, also one taken by another process that the
  // registry does not know.
  return openDiskFile(path, O_RDWR | O_CREAT | O_EXCL, true, result);
}

DiskFilePtr OpenDiskFileRead(const std::string& path, DiskResult* result) {
  return openDiskFile(path, O_RDONLY, false, result);
}

DiskFilePtr OpenDiskFileReadWrite(const std::string& path, DiskResult* result) {
  return openDiskFile(path, O_RDWR, true, result);
}

DiskResult DeleteDiskFile(const std::string& path) {
  std::string key;
  if (!canonical(path, key)) return fromErrno(errno);
  ShareRegistry& r = registry();
  // Held across the check and the unlink, so no open through openDiskFile can come in between.
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.files.count(key) != 0) return DiskResult::kBusy;
  if (::unlink(path.c_str()) != 0) return fromErrno(errno);
  return DiskResult::kOk;
}

bool DiskFileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is gone still counts as an entry.
  return ::lstat(path.c_str(), &st) == 0;
}

int64_t GetDiskFileSize(const DiskFilePtr& file) {
  if (!file) return -1;
  struct stat st {};
  if (::fstat(file->fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool SeekDiskFile(const DiskFilePtr& file, int64_t offset) {
  if (!file || offset < 0) return false;
  // Only notes the offset, without a system call. An offset past the end is accepted.
  file->position_ = offset;
  return true;
}

bool ReadDiskFile(const DiskFilePtr& file, void* buffer, std::size_t count, std::size_t& done) {
  done = 0;
  if (!file) return false;
  char* out = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::pread(file->fd_, out + done, count - done, file->position_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // End of file is no failure: 8 bytes asked at position 4 of a 10-byte file give done = 6 and
    // true, so callers needing all bytes must compare done.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
    file->position_ += n;
  }
  return true;
}

namespace {

// Test seam: WEX_TEST_SLOW_WRITES_MS makes every write take that many
// milliseconds more, as a disk slower than the network would.
void slowWriteForTest() {
  // Read from the environment once, at the first write; later changes have no effect, and text
  // that is not a number gives 0.
  static const long ms = [] {
    const char* seam = std::getenv("WEX_TEST_SLOW_WRITES_MS");
    return seam ? std::strtol(seam, nullptr, 10) : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Writes the spans at the file's position, taking up where a short write
// stopped, so a gathered write lands exactly as the same bytes in one span.
bool writeSpans(int fd, int64_t& position, iovec* spans, std::size_t count, std::size_t& done) {
  slowWriteForTest();
  while (count > 0) {
    // One pwritev takes at most IOV_MAX spans, so a longer list goes out in several calls.
    const int batch = static_cast<int>(std::min<std::size_t>(count, IOV_MAX));
    const ssize_t n = ::pwritev(fd, spans, batch, position);
    if (n < 0 && errno == EINTR) continue;
    // No progress counts as failure, or the loop could run on for good. done and position still
    // cover what was written before.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
    position += n;
    // Past the spans written whole; into the one written in part.
    std::size_t left = static_cast<std::size_t>(n);
    // With spans of 4 and 6 bytes and n = 7, the first is passed and 3 bytes remain, so the second
    // goes on from its byte 3 with 3 to write. The caller's span array is changed on the way.
    while (count > 0 && left >= spans->iov_len) {
      left -= spans->iov_len;
      ++spans;
      --count;
    }
    if (count > 0) {
      spans->iov_base = static_cast<char*>(spans->iov_base) + left;
      spans->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

bool WriteDiskFile(const DiskFilePtr& file, const void* data, std::size_t count,
                   std::size_t& done) {
  done = 0;
  if (!file || !file->writable_) return false;
  // iovec has no const form, but pwritev only reads from the span. A count of 0 passes no span and
  // succeeds without writing.
  iovec span{const_cast<void*>(data), count};
  return writeSpans(file->fd_, file->position_, &span, count > 0 ? 1 : 0, done);
}

bool WriteDiskFilePieces(const DiskFilePtr& file, const std::vector<std::string>& pieces, std::size_t& done) {
  done = 0;
  if (!file || !file->writable_) return false;
  std::vector<iovec> spans;
  spans.reserve(pieces.size());
  // Empty pieces are left out: a batch of nothing but empty spans would write 0 bytes, which
  // writeSpans takes for a failure. The spans point into the pieces, which must stay unchanged
  // until the call returns.
  for (const std::string& piece : pieces)
    if (!piece.empty()) spans.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  return writeSpans(file->fd_, file->position_, spans.data(), spans.size(), done);
}

void CloseDiskFile(DiskFilePtr& file) { file.reset(); }

}  // namespace VoFileServer
}  // namespace TorvikServer
