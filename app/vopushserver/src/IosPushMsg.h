// The connection to the Apple gateway: one TLS connection per queue run,
// signed in with the client certificate of the queue's folder, on which
// each notification is one frame. Nothing is read from it. Connect,
// handshake and every write are bounded by the I/O time-out, so a silent
// gateway holds a sender thread for that long at most.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/ssl.h>

namespace TorvikServer {
namespace VoPushServer {

struct SSL_Connection {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  const SSL_METHOD* method = nullptr;
  int socket = -1;
  sockaddr_in peer{};
};
using SSL_ConnectionPtr = std::shared_ptr<SSL_Connection>;

class IosPushMsg {
 public:
  static IosPushMsg& instance();
  virtual ~IosPushMsg() = default;
  IosPushMsg(const IosPushMsg&) = delete;
  IosPushMsg& operator=(const IosPushMsg&) = delete;

  // The pair of <root>/<tenant>/<bundle id> (the root for two empty names)
  // with the connection password, to ApnsHost:ApnsPort, the gateway's
  // certificate checked against ApnsCaFile (or the system's store) and the
  // folder, and its name against ApnsHost. Empty, with the failure logged,
  // when any step fails.
  SSL_ConnectionPtr Connect(const std::string& tenant, const std::string& bundleId);
  // One notification frame; false when the token or the texts are refused
  // or the write failed.
  bool Send(const SSL_ConnectionPtr& connection, const std::string& deviceToken,
            const std::string& alert, int32_t badge, const std::string& actionCaption);
  // Shuts the connection down and frees it.
  void Close(SSL_ConnectionPtr& connection);
  // Lets go of the kept pair contexts, so the next connections read the
  // pairs and the gateway settings again (tests change both).
  void ForgetContexts();

 private:
  IosPushMsg();
  // The pair's context, made at its first connection and kept: a pair in
  // use does not change while the server runs (uploads take effect at the
  // next start), and making a context reads and parses both files. Null,
  // with the failure text, while the pair cannot be used.
  SSL_CTX* pairContext(const std::string& folder, std::string& error);

  std::mutex mutex_;
  std::map<std::string, SSL_CTX*> contexts_;
};

}  // namespace VoPushServer
}  // namespace TorvikServer
