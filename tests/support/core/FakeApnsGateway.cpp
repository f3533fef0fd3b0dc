/*
 * Runs a TLS server that records the notification frames its clients send. The accept thread
 * starts one thread per connection; that thread does the handshake, reads bytes, cuts whole frames
 * off them and stores these in its connection's entry. One mutex guards the records, the
 * descriptors and the thread bookkeeping, and a condition variable wakes the waiting callers when
 * a handshake ends or frames arrive. Readers get copies, so they can look at the records while
 * clients still write. apnsFrameBytes() builds the same layout that cutFrames() takes apart.
 */
#include "core/FakeApnsGateway.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace wextest {
namespace {

// 1 + 4 + 4 + 2 = 11 bytes come before the token.
constexpr std::size_t kFrameHead = 11;  // command, identifier, expiry, token length

// Each char goes through uint8_t first, since a signed char above 0x7F would otherwise smear ones
// over the higher bytes. The bytes 00 00 0E 10 give 3600. The caller must make sure that four
// bytes are there.
uint32_t readBe32(const std::string& b, std::size_t at) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3]));
}

uint16_t readBe16(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(b[at]) << 8) | static_cast<uint8_t>(b[at + 1]));
}

// Cuts the whole frames off the front of bytes.
void cutFrames(std::string& bytes, std::vector<ApnsFrame>& out) {
  // Marks the start of the first uncut frame; it never passes the end of bytes, so the unsigned
  // subtractions below cannot wrap.
  std::size_t at = 0;
  for (;;) {
    if (bytes.size() - at < kFrameHead) break;
    // The byte stays at the front, so later calls stop here too and everything from it on ends up
    // in the connection's rest.
    if (static_cast<uint8_t>(bytes[at]) != 1) break;  // not a frame this gateway reads
    const uint16_t tokenLength = readBe16(bytes, at + 9);
    // The payload length sits behind the token, so its two bytes must have arrived before they are
    // read.
    if (bytes.size() - at < kFrameHead + tokenLength + 2) break;
    const uint16_t payloadLength = readBe16(bytes, at + kFrameHead + tokenLength);
    // A token of 32 bytes and a payload of 50 make 11 + 32 + 2 + 50 = 95 bytes.
    const std::size_t whole = kFrameHead + tokenLength + 2 + payloadLength;
    if (bytes.size() - at < whole) break;
    ApnsFrame f;
    f.command = 1;
    f.identifier = bytes.substr(at + 1, 4);
    f.expiry = readBe32(bytes, at + 5);
    f.token = bytes.substr(at + kFrameHead, tokenLength);
    f.payload = bytes.substr(at + kFrameHead + tokenLength + 2, payloadLength);
    out.push_back(std::move(f));
    at += whole;
  }
  // Erases all cut frames in one go; a partial frame moves to the front and waits for the next
  // read.
  bytes.erase(0, at);
}

std::string commonName(X509* cert) {
  if (!cert) return {};
  // Starts out empty so that a subject without a common name gives an empty string.
  char text[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, text, sizeof text);
  return text;
}

}  // namespace

class FakeApnsGateway::Impl {
 public:
  explicit Impl(const Options& options) : options_(options) {
    ca_ = options.serverCa ? options.serverCa : std::make_shared<TestCa>();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx_, ca_->serverCertFile().c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, ca_->serverKeyFile().c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_load_verify_locations(ctx_, options.clientCaFile.c_str(), nullptr) != 1) {
      // The destructor does not run when a constructor throws, so the context is freed by hand.
      if (ctx_) SSL_CTX_free(ctx_);
      throw std::runtime_error("FakeApnsGateway: TLS set-up failed");
    }
    // These names only tell the client which CAs to pick a certificate from; the check itself uses
    // the locations loaded above.
    SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(options.clientCaFile.c_str()));
    // With SSL_VERIFY_PEER alone a client that sends no certificate would still pass the
    // handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    port_ = options.port;
    start();
  }

  ~Impl() {
    // Joins the threads first, since they create their SSL objects from ctx_.
    stop();
    SSL_CTX_free(ctx_);
  }

  void start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listenFd_ >= 0) return;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
      ::close(fd);
      throw std::runtime_error("FakeApnsGateway: cannot listen on port " + std::to_string(port_));
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // With port 0 the system picks the port; keeping it here lets a later start() bind the same
    // one.
    port_ = ntohs(addr.sin_port);
    listenFd_ = fd;
    // Must be cleared before the thread starts, or the accept loop would drop its first connection
    // and end.
    stopping_ = false;
    acceptThread_ = std::thread([this, fd] { acceptLoop(fd); });
  }

  void stop() {
    std::thread acceptor;
    std::map<uint64_t, std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (listenFd_ < 0) return;
      // Set under the lock before the shutdown, so that a connection accepted just now is closed
      // by the accept loop and not served.
      stopping_ = true;
      ::shutdown(listenFd_, SHUT_RDWR);
      // Wakes the connection threads blocked in their reads.
      for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
      acceptor = std::move(acceptThread_);
    }
    // Joined without the lock, which the accept loop needs in order to end. After this no new
    // connection thread can appear, so the swap below takes them all.
    if (acceptor.joinable()) acceptor.join();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads.swap(threads_);
      ended_.clear();
      ::close(listenFd_);
      listenFd_ = -1;
    }
    // Also outside the lock, because each connection thread takes it to record its end.
    for (auto& t : threads) t.second.join();
  }

  uint16_t port() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return port_;
  }

  std::vector<ApnsConnection> connections() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<ApnsConnection>(connections_.begin(), connections_.end());
  }

  std::size_t frameCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  std::size_t failedHandshakes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  // Counts frames since construction, not since the call, so it returns at once when enough have
  // arrived already. False means the time ran out first.
  bool waitFrames(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return frames_ >= count; });
  }

  bool waitFailed(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return failed_ >= count; });
  }

  std::shared_ptr<const TestCa> ca_;

 private:
  void acceptLoop(int listenFd) {
    for (;;) {
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      // Taken only after accept4 returns, so waiting for a client does not block the readers.
      std::lock_guard<std::mutex> lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      // Threads that ended are joined here, so a long run (a benchmark's
      // thousands of connections) keeps no more than the open ones.
      for (const uint64_t id : ended_) {
        threads_[id].join();
        threads_.erase(id);
      }
      ended_.clear();
      // Entered before the thread exists, so stop() can also wake a connection that is still in
      // its handshake.
      openFds_.insert(fd);
      const uint64_t id = ++lastThread_;
      // The lock is still held here and serve() needs it to report its end, so the map entry is in
      // place before the id can reach ended_.
      threads_[id] = std::thread([this, fd, id] { serve(fd, id); });
    }
  }

  void serve(int fd, uint64_t id) {
    // A client that hangs up mid-handshake makes a write fail: with the
    // signal blocked on this thread it fails with EPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    ApnsConnection* conn = nullptr;
    if (SSL_accept(ssl) == 1) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Entries are added as handshakes finish and are not removed, so conn stays valid without
      // the lock.
      connections_.emplace_back();
      conn = &connections_.back();
      // This call hands over a reference of its own, which X509_free gives back.
      X509* peer = SSL_get1_peer_certificate(ssl);
      conn->subject = commonName(peer);
      X509_free(peer);
      conn->opened = std::chrono::steady_clock::now();
    } else {
      std::lock_guard<std::mutex> lock(mutex_);
      ++failed_;
    }
    changed_.notify_all();
    if (conn) {
      std::string bytes;
      char buffer[16384];
      for (;;) {
        // A client's close, a read error and the shutdown by stop() all end the loop in the same
        // way.
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        std::vector<ApnsFrame> got;
        cutFrames(bytes, got);
        if (got.empty()) continue;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The total and the stored frames change under one lock, so a caller woken by the count
          // finds the frames in connections().
          frames_ += got.size();
          for (auto& f : got) conn->frames.push_back(std::move(f));
        }
        changed_.notify_all();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      // Filled in only at the end: while a connection is open its rest reads as empty. The lock
      // taken above ends with this block, before the one below is taken.
      conn->rest = bytes;
      conn->closed = true;
    }
    ERR_clear_error();
    // SSL_set_fd leaves the descriptor to the caller, so this does not close it.
    SSL_free(ssl);
    std::lock_guard<std::mutex> lock(mutex_);
    // Removed and closed under one lock; otherwise stop() could shut down a number that the system
    // has already given to another file.
    openFds_.erase(fd);
    ::close(fd);
    ended_.push_back(id);
  }

  Options options_;
  SSL_CTX* ctx_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  bool stopping_ = false;
  std::thread acceptThread_;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> ended_;
  uint64_t lastThread_ = 0;
  std::set<int> openFds_;
  // A list: the connection threads keep pointers to their entries.
  std::list<ApnsConnection> connections_;
  std::size_t frames_ = 0;
  std::size_t failed_ = 0;
};

FakeApnsGateway::FakeApnsGateway(const Options& options) : impl_(new Impl(options)) {}
FakeApnsGateway::~FakeApnsGateway() = default;

uint16_t FakeApnsGateway::port() const { return impl_->port(); }
std::shared_ptr<const TestCa> FakeApnsGateway::ca() const { return impl_->ca_; }
std::string FakeApnsGateway::caFile() const { return impl_->ca_->caFile(); }
std::vector<ApnsConnection> FakeApnsGateway::connections() const { return impl_->connections(); }

std::vector<ApnsFrame> FakeApnsGateway::frames() const {
  std::vector<ApnsFrame> all;
  for (const auto& c : impl_->connections()) all.insert(all.end(), c.frames.begin(), c.frames.end());
  return all;
}

std::size_t FakeApnsGateway::frameCount() const { return impl_->frameCount(); }
std::size_t FakeApnsGateway::failedHandshakes() const { return impl_->failedHandshakes(); }
bool FakeApnsGateway::waitForFrames(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->waitFrames(count, timeout);
}
bool FakeApnsGateway::waitForFailedHandshakes(std::size_t count,
                                              std::chrono::milliseconds timeout) const {
  return impl_->waitFailed(count, timeout);
}
void FakeApnsGateway::stop() { impl_->stop(); }
void FakeApnsGateway::start() { impl_->start(); }

std::string apnsFrameBytes(const std::string& tokenBytes, const std::string& payload,
                           uint32_t expiry, const std::string& identifier) {
  std::string f;
  f.reserve(kFrameHead + tokenBytes.size() + 2 + payload.size());
  f.push_back('\x01');
  // The length is given because the literal holds zero bytes, where a plain C string would end.
  const std::string id = identifier.empty() ? std::string("\xd2\x04\x00\x00", 4) : identifier;
  f += id.substr(0, 4);
  // Fills a short identifier with zeros up to offset 5: "ab" becomes 61 62 00 00. A longer one was
  // cut to four bytes above.
  f.resize(5, '\0');
  // Most significant byte first: 3600 is written as 00 00 0E 10.
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((expiry >> shift) & 0xFF));
  // Both lengths are two bytes wide, so token and payload may each have at most 65535 bytes for
  // the frame to be cut correctly.
  f.push_back(static_cast<char>((tokenBytes.size() >> 8) & 0xFF));
  f.push_back(static_cast<char>(tokenBytes.size() & 0xFF));
  f += tokenBytes;
  f.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  f.push_back(static_cast<char>(payload.size() & 0xFF));
  f += payload;
  return f;
}

}  // namespace wextest
