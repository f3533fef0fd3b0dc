// A scriptable stand-in for a peer server that is not under test.
//
// It listens on 127.0.0.1 (an ephemeral port, kept across stop() and
// start()), accepts any number of links, and on each link:
//   - answers the edge login (command 16) the way a backend does: the digest
//     of the login's server name and link id is checked with the peer's edge
//     key; a match is answered with the command and the peer's name, type and
//     the link id (plus Options::loginHeaders), a mismatch with error 912
//     (flag 1) and the link stays unverified;
//   - with Options::requireLogin (the default), answers every command other
//     than 16, 8 and 113 on an unverified link with error 302, as backends do;
//   - otherwise does what the script says for the frame's command (the
//     default: record and stay silent; command 113 is answered by default).
// Every frame that arrives is recorded first, 16 and 113 included.
//
//   wextest::FakePeer peer({/*edgeKey=*/"k"});
//   peer.on(105, wextest::FakePeer::echo());
//   peer.on(200, wextest::FakePeer::answer([](const nio::RequestBuffer& r) {
//     return wextest::FakePeer::replyTo(r, {"0", "done"});
//   }));
//   ... point the code under test at peer.port() ...
//   ASSERT_TRUE(peer.waitCount(105, 1));
//   auto got = peer.take(200);           // the first 200 not taken yet
//   peer.reply(*got, {"late answer"});   // answer it on its link, any time later
//
// Thread-safe throughout: frames are read and answered on the peer's own
// threads (one per link), independent of the process's I/O pools, so a peer
// can stand in beside a server running in the same test program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wexnetio/Frame.h"

namespace wextest {

class FakePeer {
 public:
  using Millis = std::chrono::milliseconds;
  using RequestBuffer = TorvikServer::WexNetIO::RequestBuffer;
  using ResponseBuffer = TorvikServer::WexNetIO::ResponseBuffer;

  struct Options {
    // The installation's edge key; empty: the plain MD5 digest.
    std::string edgeKey;
    // Name and server type the peer gives in its login answer.
    std::string name = "FakePeer";
    std::string type = "4";
    // Headers of the login answer (e.g. "syncstatus").
    std::map<std::string, std::string> loginHeaders;
    // Refuse commands other than 16, 8 and 113 with 302 before a passed login.
    bool requireLogin = true;
    // Refuse every edge login with 912, whatever its digest.
    bool refuseLogins = false;
    // Keep the frames that arrive (a benchmark's peer keeps none: what
    // arrived is then not known to frames(), count() and the waits).
    bool record = true;
  };

  // One received frame: the link it came on (0, 1, ... in accept order,
  // counting on across restarts) and whether that link had passed its login.
  struct Frame {
    int link = -1;
    bool verified = false;
    TorvikServer::WexNetIO::RequestBufferPtr request;
  };

  // What the peer does with a frame of a command.
  using ReplyBuilder = std::function<ResponseBuffer(const RequestBuffer&)>;
  // Several frames for one request, written on its link in order.
  using RepliesBuilder = std::function<std::vector<ResponseBuffer>(const RequestBuffer&)>;
  struct Action {
    enum Kind { kSilent, kAnswer, kEcho, kClose, kAnswers } kind = kSilent;
    ReplyBuilder builder;
    RepliesBuilder many;
  };
  static Action silent() { return {Action::kSilent, nullptr, nullptr}; }
  static Action echo() { return {Action::kEcho, nullptr, nullptr}; }
  // Closes the link the frame came on (after recording it).
  static Action close() { return {Action::kClose, nullptr, nullptr}; }
  static Action answer(ReplyBuilder builder) { return {Action::kAnswer, std::move(builder), nullptr}; }
  static Action answers(RepliesBuilder builder) { return {Action::kAnswers, nullptr, std::move(builder)}; }

  // A reply to the request: its command and sequence, flag 0 unless given.
  // "content-length" is set for a non-empty body.
  static ResponseBuffer replyTo(const RequestBuffer& request, std::vector<std::string> params = {},
                                std::map<std::string, std::string> headers = {},
                                std::string body = {}, uint8_t flag = 0);

  // Starts listening at once.
  FakePeer();
  explicit FakePeer(Options options);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  uint16_t port() const { return port_; }

  // Closes the listener and every link; recorded frames are kept.
  void stop();
  // Listens again on the same port (no-op while running).
  void start();
  bool running() const;

  // Replaces the action for a command (also for 16, which then bypasses the
  // login check, and 113).
  void on(uint16_t command, Action action);
  // The action for commands that have none (initially silent()).
  void onOther(Action action);

  // ---- what arrived ------------------------------------------------------------
  std::vector<Frame> frames();
  std::vector<Frame> frames(uint16_t command);
  std::size_t count(uint16_t command);
  // The first recorded frame of the command not taken before; waits for one.
  std::optional<Frame> take(uint16_t command, Millis timeout = Millis(5000));
  // Waits until at least n frames of the command were recorded.
  bool waitCount(uint16_t command, std::size_t n, Millis timeout = Millis(5000));
  // Waits until the predicate, checked under the peer's lock after every
  // event (frame, accept, close, login), is true.
  bool waitFor(const std::function<bool(FakePeer&)>& pred, Millis timeout = Millis(5000));

  // ---- links -------------------------------------------------------------------------
  std::size_t openLinks();
  std::size_t acceptedLinks();  // since construction
  std::size_t loginsAccepted();
  std::size_t loginsRefused();
  bool waitLogins(std::size_t n, Millis timeout = Millis(5000));

  // Writes a frame on a link (false when that link is closed).
  bool send(int link, const ResponseBuffer& frame);
  // Writes bytes as they are (a broken frame) on a link.
  bool sendRaw(int link, const std::string& bytes);
  // While held, no link reads more: what the other side sends waits in the
  // sockets, as with a peer that is slow to read. Links still written.
  void holdReads(bool held);
  // replyTo(frame's request, ...) on the frame's link.
  bool reply(const Frame& to, std::vector<std::string> params = {},
             std::map<std::string, std::string> headers = {}, std::string body = {},
             uint8_t flag = 0);
  // Checks and answers a login frame as the peer does by itself, for a test
  // that scripted 16 as silent() to answer it later; true when it passed.
  bool answerLogin(const Frame& login);
  // Closes one link, or all of them, leaving the listener open.
  void closeLink(int link);
  void closeLinks();

 private:
  struct Link;
  void listen();
  void acceptLoop(int listenFd);
  void readLoop(const std::shared_ptr<Link>& link);
  void handle(const std::shared_ptr<Link>& link, const TorvikServer::WexNetIO::RequestBufferPtr& r);
  bool login(const std::shared_ptr<Link>& link, const RequestBuffer& r);
  bool write(const std::shared_ptr<Link>& link, const ResponseBuffer& frame);
  bool writeBytes(const std::shared_ptr<Link>& link, const std::string& bytes);
  void flush(const std::shared_ptr<Link>& link);
  std::shared_ptr<Link> linkAt(int index);

  const Options options_;
  uint16_t port_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int listenFd_ = -1;
  bool running_ = false;
  std::thread acceptor_;
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<Link>> links_;
  std::map<uint16_t, Action> actions_;
  Action other_;
  std::vector<Frame> frames_;
  std::vector<bool> taken_;
  std::size_t loginsAccepted_ = 0;
  std::size_t loginsRefused_ = 0;
  bool readsHeld_ = false;
};

// The edge login frame a server sends on a new link (command 16): server
// name, server type, link id, the digest keyed by edgeKey, and "0".
TorvikServer::WexNetIO::ResponseBuffer makeEdgeLogin(const std::string& serverName,
                                                    const std::string& serverType,
                                                    const std::string& linkId,
                                                    const std::string& edgeKey);

}  // namespace wextest
