/*
 * Opens regular files for reading, formats times and writes whole buffers to descriptors.
 */
#include "LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace TorvikServer {
namespace WexCom {

// Takes over the descriptor: it is closed here when it is no regular file. fstat() looks at the
// file already open, so a path swapped meanwhile cannot change the answer.
int regularFileDescriptor(int fd) {
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int openRegularFile(const std::string& path) {
  if (path.empty()) return -1;
  return regularFileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

std::string utcText(time_t when) {
  std::tm tm{};
  if (!::gmtime_r(&when, &tm)) return std::string();
  char text[128];
  return std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) ? std::string(text)
                                                                    : std::string();
}

bool writeAll(int fd, const char* data, std::size_t count) {
  while (count > 0) {
    // A short write moves data on and the loop sends the rest.
    const ssize_t n = ::write(fd, data, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace WexCom
}  // namespace TorvikServer
