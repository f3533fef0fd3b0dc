/*
 * Wraps the POSIX file calls on which the service records rest: locking, whole-file reads,
 * replacement by rename and folder creation. Calls interrupted by a signal are repeated in the
 * lock, read and write loops. Where an error parameter exists, errno is turned into a service
 * error code before any cleanup call can change it.
 */
#include "FileOps.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/ServiceErrors.h"

namespace TorvikServer {
namespace WexService {

FileLock::FileLock(const std::string& path, bool exclusive) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // flock needs no write access, so a shared lock can still be taken by a caller who may only read
  // an existing lock file.
  if (fd_ < 0 && !exclusive) fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    errno_ = errno;
    return;
  }
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      errno_ = errno;
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool FileLock::held(uint32_t& error) const {
  if (fd_ >= 0) return true;
  // errno_ was saved in the constructor because the global errno may have changed by the time held
  // is called.
  error = errorFromErrno(errno_);
  return false;
}

bool writeAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data: with 4 of 10 bytes written, the next turn starts at
    // byte 4 with 6 left.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& content, unsigned mode,
                     bool flush, uint32_t& error) {
  // The pid keeps processes that write the same target from sharing a temporary file.
  const std::string tmp = path + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) {
    error = errorFromErrno(errno);
    return false;
  }
  // The mode is set explicitly so the umask cannot widen or narrow it.
  ::fchmod(fd, mode);
  if (!writeAll(fd, content.data(), content.size())) {
    error = errorFromErrno(errno);
    ::close(fd);
    ::unlink(tmp.c_str());
    return false;
  }
  if (flush) ::fsync(fd);
  // A failing close can report a late write error, so the target is replaced only after it
  // succeeds.
  if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = errorFromErrno(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  if (flush) {
    const int dir = ::open(parentFolder(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }
  error = kErrorSuccess;
  return true;
}

// After a read error, out may hold the part read so far; its content counts only when the result
// is true.
bool readWholeFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

bool makeFolders(const std::string& path, uint32_t& error) {
  if (path.empty()) {
    error = kErrorPathNotFound;
    return false;
  }
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" makes "/a" first, then "/a/b" when
    // no further slash is found.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errorFromErrno(errno);
      return false;
    }
  }
  struct stat st {};
  // mkdir gives EEXIST for a plain file too, so the end result is checked to be a folder.
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = kErrorPathNotFound;
    return false;
  }
  error = kErrorSuccess;
  return true;
}

// Purely textual: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string parentFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace WexService
}  // namespace TorvikServer
