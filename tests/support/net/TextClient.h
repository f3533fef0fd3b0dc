// A raw client of the text command protocol for tests and benchmarks: over
// TCP or UDP it writes bytes exactly as given and reads one reply, cut from
// the stream by its own reading of the header block and content-length (not
// by the server's parser), so a test sees the wire as it is: the first line,
// the header lines as written, the line ends, the body.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wextest {

struct TextReply {
  std::string raw;                    // every byte of the reply
  std::string firstLine;              // without its line end
  std::vector<std::string> words;     // the first line split at blanks, as written
  // Name and value of each header line as written (no unescaping).
  std::vector<std::pair<std::string, std::string>> headerLines;
  std::string body;
  bool carriageReturns = false;       // some line of the header block ended in CR LF
  std::string sender;                 // UDP: the datagram's source address
  uint16_t senderPort = 0;

  // The value of the first header line whose name is exactly that; "" when none.
  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

class TextClient {
 public:
  using Millis = std::chrono::milliseconds;
  enum class Kind { kTcp, kUdp };

  // TCP: connects to host:port at once (throws std::runtime_error when it
  // cannot). UDP: binds 127.0.0.1:localPort (0: any free port) and sends to
  // host:port.
  TextClient(Kind kind, uint16_t port, const std::string& host = "127.0.0.1",
             uint16_t localPort = 0);
  ~TextClient();
  TextClient(const TextClient&) = delete;
  TextClient& operator=(const TextClient&) = delete;

  // TCP: writes the bytes; UDP: sends them as one datagram (to the given
  // port of the host when one is given).
  void send(const std::string& bytes);
  void sendTo(const std::string& bytes, uint16_t port);
  // The next reply; nothing on time-out or (TCP) when the peer closed first.
  std::optional<TextReply> read(Millis timeout = Millis(5000));
  // TCP: true when the peer closes within the time-out.
  bool waitClosed(Millis timeout = Millis(5000));
  uint16_t localPort() const;
  void close();

  // Cuts one reply from the front of text; false while it is not whole.
  static bool cutReply(std::string& text, TextReply& out);

 private:
  Kind kind_;
  int fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::string buffer_;
  bool peerClosed_ = false;
};

// An HTTP request as an administration program sends one: "POST <path>
// HTTP/1.1", CR LF line ends, Host, Content-Type and Content-Length.
std::string httpPost(const std::string& body, const std::string& path = "/");

}  // namespace wextest
