/*
 * Delivers notification frames to the configured gateway over TLS. Connect takes a client context
 * from the per-folder cache, opens a non-blocking socket and runs the TCP connect and the
 * handshake against deadlines; Send writes one frame on the result, and Close drains and frees it.
 * Socket waits go through waitReady, with tlsStep turning OpenSSL's want-read and want-write into
 * poll events. The context map is shared between connections and guarded by the mutex, while a
 * connection has no lock of its own and must be used by one thread at a time.
 */
#include "IosPushMsg.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ApnsPayload.h"
#include "PushCerts.h"
#include "PushServerConfig.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoPushServer {

namespace {

using Clock = std::chrono::steady_clock;

// Waits until the socket is ready for the events or the deadline passed.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a poll interrupted by a signal goes on with the remainder
    // and not the full time-out. The cast drops fractions: with 0.4 ms left the count is 0 and the
    // wait ends as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // Error and hang-up events count as ready too; the socket call that follows finds out what
    // happened.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Runs a TLS step on the non-blocking socket until it completes, fails or
// the deadline passes; the step's own result.
template <typename Step>
int tlsStep(SSL* ssl, int fd, Clock::time_point deadline, Step step) {
  for (;;) {
    // A retry has to repeat the same call with the same data, so whatever the step captures must
    // stay unchanged until the loop ends.
    const int r = step();
    if (r > 0) return r;
    const int e = SSL_get_error(ssl, r);
    short events = 0;
    // The event comes from the error, not from the kind of step: a TLS write may first have to
    // read, and a handshake goes both ways.
    if (e == SSL_ERROR_WANT_READ) events = POLLIN;
    else if (e == SSL_ERROR_WANT_WRITE) events = POLLOUT;
    else return r;
    if (!waitReady(fd, events, deadline)) return -1;
  }
}

bool connectWithin(int fd, const sockaddr_in& peer, Clock::time_point deadline) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) return true;
  // A non-blocking connect normally reports EINPROGRESS and finishes in the background; other
  // errors are final.
  if (errno != EINPROGRESS) return false;
  if (!waitReady(fd, POLLOUT, deadline)) return false;
  // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells the
  // two apart.
  int error = 0;
  socklen_t len = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool isIpAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

IosPushMsg::IosPushMsg() {
  // A gateway that hangs up makes the next write fail; without this the
  // failure would be a signal that ends the process.
  ::signal(SIGPIPE, SIG_IGN);
}

IosPushMsg& IosPushMsg::instance() {
  static IosPushMsg push;
  return push;
}

// The lock is held while the pair is read, so two first connections to one folder cannot both
// build a context. A failed build is not kept: the entry goes, and the next call reads the files
// again. After the erase the reference into the map is dead, hence the plain null result.
SSL_CTX* IosPushMsg::pairContext(const std::string& folder, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  SSL_CTX*& kept = contexts_[folder];
  if (!kept) {
    kept = NewPairContext(folder, PushServerConfig::instance().certConnectPassword, true, error);
    if (!kept) {
      contexts_.erase(folder);
      return nullptr;
    }
  }
  // The connection holds a reference of its own, let go in Close.
  SSL_CTX_up_ref(kept);
  return kept;
}

// Drops just the map's references. A connection still open holds its own, so its context lives on
// until Close.
void IosPushMsg::ForgetContexts() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& kept : contexts_) SSL_CTX_free(kept.second);
  contexts_.clear();
}

SSL_ConnectionPtr IosPushMsg::Connect(const std::string& tenant, const std::string& bundleId) {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  const PushServerConfig& config = PushServerConfig::instance();
  // Close copes with a half-built connection: the null pointers and the socket's -1 tell it what
  // was not made yet, so each step can fail through here without its own clean-up.
  auto failed = [&](const std::string& text, SSL_ConnectionPtr& c) {
    utils.writeLog(WexUtils::ERROR, "%1%", text);
    Close(c);
    return SSL_ConnectionPtr();
  };

  auto c = std::make_shared<SSL_Connection>();
  c->method = TLS_client_method();
  std::string error;
  c->ctx = pairContext(PairFolder(tenant, bundleId), error);
  if (!c->ctx) return failed(error, c);

  c->socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (c->socket < 0) return failed("Could not get Socket...", c);

  c->peer.sin_family = AF_INET;
  c->peer.sin_port = htons(config.apnsPort);
  // IPv4 only, to match the socket made above; the first address found is the one tried.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(config.apnsHost.c_str(), nullptr, &hints, &found) != 0 || !found)
    return failed("Could not resolve hostname ", c);
  c->peer.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);

  const Clock::time_point connectBy = Clock::now() + config.ioTimeout;
  ::fcntl(c->socket, F_SETFL, ::fcntl(c->socket, F_GETFL) | O_NONBLOCK);
  if (!connectWithin(c->socket, c->peer, connectBy)) return failed("Could not connect...", c);

  c->ssl = SSL_new(c->ctx);
  if (!c->ssl) return failed("Could not get SSL Socket...", c);
  SSL_set_fd(c->ssl, c->socket);
  // The gateway must prove it is the configured host.
  SSL_set_verify(c->ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(c->ssl);
  // An address is compared with the certificate's IP entries, a name with its host names. Server
  // name indication carries names only, so it is set in the second case alone.
  if (isIpAddress(config.apnsHost)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, config.apnsHost.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, config.apnsHost.c_str(), 0);
    SSL_set_tlsext_host_name(c->ssl, config.apnsHost.c_str());
  }
  // The handshake gets a fresh time-out, so connect and handshake together may take up to twice
  // ioTimeout.
  const Clock::time_point handshakeBy = Clock::now() + config.ioTimeout;
  if (tlsStep(c->ssl, c->socket, handshakeBy, [&] { return SSL_connect(c->ssl); }) <= 0) {
    // Read before failed() frees the SSL object. It stays X509_V_OK when the handshake broke off
    // for another reason, such as the deadline, and then just the general failure is logged.
    const long verify = SSL_get_verify_result(c->ssl);
    if (verify != X509_V_OK)
      utils.writeLog(WexUtils::WARN, "IosPushMsg::Connect: the gateway's certificate: %1%",
                     std::string(X509_verify_cert_error_string(verify)));
    ERR_clear_error();
    return failed("Could not connect to SSL Server...", c);
  }
  return c;
}

bool IosPushMsg::Send(const SSL_ConnectionPtr& connection, const std::string& deviceToken,
                      const std::string& alert, int32_t badge, const std::string& actionCaption) {
  if (!connection || !connection->ssl) return false;
  const ApnsPayload payload(alert, badge, actionCaption);
  std::string token;
  // The texts are tested as the payload holds them, not as they were passed in.
  if (payload.alert.empty() || payload.actionCaption.empty() ||
      !DecodeDeviceToken(deviceToken, token))
    return false;
  const std::string frame = BuildNotificationFrame(token, payload.json(), NotificationExpiry());
  const Clock::time_point writeBy = Clock::now() + PushServerConfig::instance().ioTimeout;
  const int n = tlsStep(connection->ssl, connection->socket, writeBy, [&] {
    return SSL_write(connection->ssl, frame.data(), static_cast<int>(frame.size()));
  });
  // Entries left in this thread's error queue would mislead SSL_get_error at a later step.
  ERR_clear_error();
  // Partial writes are not enabled, so a positive result stands for the whole frame. It means the
  // frame was handed on for sending, not that the gateway accepted it.
  return n > 0;
}

void IosPushMsg::Close(SSL_ConnectionPtr& connection) {
  if (!connection) return;
  // Sends the TLS closing alert, which has to go out before the write side of the socket is shut.
  if (connection->ssl) SSL_shutdown(connection->ssl);
  if (connection->socket >= 0) {
    // The end of the frames, then whatever the gateway still sends (session
    // tickets, an error response) up to its own close: closing with unread
    // bytes would reset the connection and could cost the gateway the last
    // frames it has not read yet. Bounded by the I/O time-out.
    ::shutdown(connection->socket, SHUT_WR);
    // One deadline for the whole drain: a gateway that keeps sending small pieces cannot stretch
    // it.
    const Clock::time_point until = Clock::now() + PushServerConfig::instance().ioTimeout;
    char discard[4096];
    while (waitReady(connection->socket, POLLIN, until) &&
           ::recv(connection->socket, discard, sizeof discard, 0) > 0) {
    }
    ::close(connection->socket);
  }
  if (connection->ssl) SSL_free(connection->ssl);
  if (connection->ctx) SSL_CTX_free(connection->ctx);
  ERR_clear_error();
  // Empties the caller's pointer, so a second Close on it does nothing. Other copies of the
  // pointer still hold the freed handles and must not be used.
  connection.reset();
}

}  // namespace VoPushServer
}  // namespace TorvikServer
