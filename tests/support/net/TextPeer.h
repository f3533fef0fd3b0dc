// A scriptable stand-in for a server of the text command layout (a command
// line, "name:value" lines, an empty line, a body of content-length bytes)
// that is outside the suite: the peers of the client library.
//
// It listens on 127.0.0.1 (an ephemeral port), accepts any number of links
// and reads each with the API server's parser. Every request is recorded
// with its link, its words and headers; its body goes to a file of the
// peer's (or is only counted), and small bodies are kept in memory too.
// The raw bytes of each link are kept up to a bound. What it answers is
// scripted per command word: by a builder, by raw bytes in chosen pieces,
// silence, or a close; at the end of the request or as soon as its headers
// are read; a link can also be closed after so many body bytes.
//
//   wextest::TextPeer peer;
//   peer.on("CUS", wextest::TextPeer::answer([](const wextest::TextPeer::Request&) {
//     return wextest::TextPeer::reply("CUS", {"17"});
//   }));
//   ... point the client at peer.port() ...
//   auto got = peer.take("CUS");
//
// Thread-safe: links are read and answered on the peer's own threads.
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

namespace wextest {

class TextPeer {
 public:
  using Millis = std::chrono::milliseconds;

  struct Options {
    // Where bodies are stored; empty: a temporary folder of the peer's.
    std::string bodyFolder;
    // False: bodies are counted, not stored (for very large uploads).
    bool storeBodies = true;
    // Bodies up to this size are also kept in Request::body.
    std::size_t memoryBodyBytes = 1024 * 1024;
    // Raw bytes kept per link.
    std::size_t rawBytes = 1024 * 1024;
    // Close every link as soon as it is accepted.
    bool closeAtAccept = false;
  };

  struct Request {
    int link = -1;
    std::string command;
    std::vector<std::string> params;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;      // when the body is small enough
    std::string bodyFile;  // the stored body; "" when not stored
    uint64_t bodySize = 0;
    bool complete = true;  // false: the link ended before the body did
    std::string header(const std::string& name) const;
    std::string param(std::size_t i) const { return i < params.size() ? params[i] : std::string(); }
  };

  // What goes back: bytes, then a file's bytes, written in pieces of the
  // given size (0: as one), then optionally a close.
  struct Reply {
    std::string bytes;
    std::string file;
    uint64_t fileBytes = 0;  // of file; 0 with a file: all of it
    std::size_t pieceBytes = 0;
    bool closeAfter = false;
  };
  using Builder = std::function<Reply(const Request&)>;
  struct Action {
    enum Kind { kSilent, kAnswer, kClose } kind = kSilent;
    Builder builder;
    bool atHeaders = false;                 // answer before the body is read
    uint64_t closeAfterBody = UINT64_MAX;   // close once so many body bytes came
  };
  static Action silent() { return {}; }
  static Action close() { return {Action::kClose, nullptr}; }
  static Action answer(Builder builder) { return {Action::kAnswer, std::move(builder)}; }
  static Action answerAtHeaders(Builder builder) {
    Action a{Action::kAnswer, std::move(builder)};
    a.atHeaders = true;
    return a;
  }
  static Action closeMidBody(uint64_t afterBytes) {
    Action a{Action::kClose, nullptr};
    a.closeAfterBody = afterBytes;
    return a;
  }
  // Fixed bytes, whatever came.
  static Action raw(std::string bytes, std::size_t pieceBytes = 0, bool closeAfter = false);

  // A reply in the layout as the API server writes one: the words, the
  // headers in name order, content-length for a non-empty body, the body.
  static Reply reply(const std::string& command, std::vector<std::string> params = {},
                     std::map<std::string, std::string> headers = {}, std::string body = {});
  // The same head for a body that is a file's bytes (content-length given).
  static Reply fileReply(const std::string& command, std::vector<std::string> params,
                         std::map<std::string, std::string> headers, const std::string& file,
                         uint64_t bytes);

  TextPeer();
  explicit TextPeer(Options options);
  ~TextPeer();
  TextPeer(const TextPeer&) = delete;
  TextPeer& operator=(const TextPeer&) = delete;

  uint16_t port() const { return port_; }
  const std::string& bodyFolder() const { return bodyFolder_; }
  // Closes the listener and every link (recorded requests are kept).
  void stop();

  void on(const std::string& command, Action action);
  void onOther(Action action);

  std::vector<Request> requests();
  std::vector<Request> requests(const std::string& command);
  std::size_t count(const std::string& command);
  // The first request of the command not taken before; waits for one.
  std::optional<Request> take(const std::string& command, Millis timeout = Millis(10000));
  bool waitCount(const std::string& command, std::size_t n, Millis timeout = Millis(10000));
  // Links accepted so far and still open; the raw bytes a link brought.
  std::size_t acceptedLinks();
  std::size_t openLinks();
  bool waitLinksClosed(Millis timeout = Millis(10000));
  std::string rawBytes(int link);
  uint64_t rawCount(int link);
  void clear();

 private:
  struct Link;
  void acceptLoop();
  void readLoop(const std::shared_ptr<Link>& link);
  Action actionFor(const std::string& command);
  void record(const Request& r);
  bool send(const std::shared_ptr<Link>& link, const Reply& reply);
  void closeLink(const std::shared_ptr<Link>& link);

  const Options options_;
  std::string bodyFolder_;
  bool ownFolder_ = false;
  uint16_t port_ = 0;
  int listenFd_ = -1;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  std::vector<std::thread> readers_;
  std::vector<std::shared_ptr<Link>> links_;
  std::map<std::string, Action> actions_;
  Action other_;
  std::vector<Request> requests_;
  std::vector<bool> taken_;
  uint64_t bodies_ = 0;
};

}  // namespace wextest
