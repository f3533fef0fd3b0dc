#include "core/TempDir.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <boost/filesystem.hpp>

#include "core/Wait.h"

namespace wextest {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = buf.data();
}

TempDir::~TempDir() {
  boost::system::error_code ec;
  boost::filesystem::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempDir::write(const std::string& relative, const std::string& content) const {
  const std::string p = file(relative);
  boost::filesystem::create_directories(boost::filesystem::path(p).parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  return p;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  if (piece.empty()) return 0;
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

std::string readFilesBelow(const std::string& folder, std::size_t lastBytes) {
  namespace bfs = boost::filesystem;
  std::string text;
  boost::system::error_code ec;
  if (!bfs::exists(folder, ec)) return text;
  for (bfs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec))
    if (bfs::is_regular_file(it->path(), ec)) text += readFile(it->path().string());
  return text.size() > lastBytes ? text.substr(text.size() - lastBytes) : text;
}

bool claimPort(int port, bool udp) {
  static std::mutex lock;
  static std::vector<int> held;
  const char* base = std::getenv("TMPDIR");
  const std::string folder = std::string(base && *base ? base : "/tmp") + "/wextest-ports";
  ::mkdir(folder.c_str(), 01777);
  const std::string path = folder + "/" + (udp ? "udp-" : "tcp-") + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  // Without the folder the pick stays as good as the kernel's.
  if (fd < 0) return true;
  // A lock of another open file, this process's own included, refuses.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard<std::mutex> guard(lock);
  held.push_back(fd);
  return true;
}

bool holdFixedPort(int port, std::chrono::milliseconds limit) {
  static std::mutex lock;
  static std::set<int> held;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (held.count(port)) return true;
  }
  // Polled: the claim's holder gives no notice when it ends.
  if (!waitUntil([&] { return claimPort(port); }, limit)) return false;
  std::lock_guard<std::mutex> guard(lock);
  held.insert(port);
  return true;
}

namespace {

// Bound to 127.0.0.1:port (0: any port) and closed; the port, or 0 when it
// is taken.
int tryBind(int kind, int port) {
  const int fd = ::socket(AF_INET, kind | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  int bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    bound = ntohs(addr.sin_port);
  }
  ::close(fd);
  return bound;
}

// The port is free to the kernel until the test's server binds it, so the
// kernel may give it to another test's pick meanwhile: a claimed port is
// passed over.
int freePortOfKind(int kind) {
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = tryBind(kind, 0);
    if (port == 0) throw std::runtime_error("bind failed");
    if (claimPort(port, kind == SOCK_DGRAM)) return port;
  }
  throw std::runtime_error("no unclaimed free port");
}

}  // namespace

// Below the ephemeral range too: a listener of another test on port 0 (the
// handler harnesses) or an outgoing connection takes its port from that
// range, and could take one picked here before its server binds it (seen
// as a watchdog test talking to a login handler harness).
int freePort() { return freeListenPort(); }

int freeUdpPort() { return freePortOfKind(SOCK_DGRAM); }

int freeListenPort() {
  // 20000-32767 lies below Linux's default ephemeral range (32768-60999).
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 2000; ++attempt) {
    const int port = 20000 + static_cast<int>(next.fetch_add(1) % 12768u);
    if (tryBind(SOCK_STREAM, port) == port && claimPort(port, false)) return port;
  }
  throw std::runtime_error("no free port below the ephemeral range");
}

bool portAnswers(const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace wextest
