/*
 * Sends bytes unchanged over a TCP or UDP socket and cuts the replies out of what comes back. For
 * TCP, read gathers bytes in buffer_ and tries cutReply before each wait, so bytes beyond one
 * reply stay for the next call. A UDP datagram is cut on its own and does not pass through
 * buffer_. Both read and waitClosed set peerClosed_, and waitClosed throws away the bytes it
 * receives, so wanted replies must be read before it is called. Nothing is locked: one client
 * belongs to one thread at a time.
 */
#include "net/TextClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace wextest {

std::string TextReply::header(const std::string& name) const {
  for (const auto& h : headerLines)
    if (h.first == name) return h.second;
  // A header with an empty value gives the same result; hasHeader tells the two apart.
  return std::string();
}

bool TextReply::hasHeader(const std::string& name) const {
  for (const auto& h : headerLines)
    if (h.first == name) return true;
  return false;
}

namespace {

sockaddr_in address(const std::string& host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // Only IPv4 addresses in digits are accepted, so "localhost" throws.
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("TextClient: not an IPv4 address: " + host);
  return a;
}

// The value of a header whose name is content-length in any case.
long long contentLength(const TextReply& r) {
  for (const auto& h : r.headerLines) {
    std::string name = h.first;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // atoll skips leading blanks, so " 12" gives 12. A value that does not start with a number
    // gives 0, which cutReply treats as no body.
    if (name == "content-length") return std::atoll(h.second.c_str());
  }
  return 0;
}

}  // namespace

TextClient::TextClient(Kind kind, uint16_t port, const std::string& host, uint16_t localPort)
    : kind_(kind), host_(host), port_(port) {
  const sockaddr_in to = address(host, port);
  if (kind == Kind::kTcp) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      // The destructor does not run when a constructor throws, so the socket has to be closed
      // here.
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("TextClient: cannot connect to " + host + ":" + std::to_string(port));
    }
    return;
  }
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in local = address("127.0.0.1", localPort);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    throw std::runtime_error("TextClient: cannot bind a UDP port");
  }
}

TextClient::~TextClient() { close(); }

void TextClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Tells which port the system picked when the client was bound to port 0. Gives 0 once the client
// is closed.
uint16_t TextClient::localPort() const {
  sockaddr_in a{};
  socklen_t n = sizeof(a);
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) return 0;
  return ntohs(a.sin_port);
}

void TextClient::send(const std::string& bytes) { sendTo(bytes, port_); }

// The port matters for UDP only; TCP bytes go to the peer connected in the constructor.
void TextClient::sendTo(const std::string& bytes, uint16_t port) {
  if (fd_ < 0) throw std::runtime_error("TextClient: closed");
  if (kind_ == Kind::kUdp) {
    const sockaddr_in to = address(host_, port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    return;
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The system may take only part of the bytes, so the loop goes on from done until all are
    // written.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("TextClient: write failed");
    done += static_cast<std::size_t>(n);
  }
}

// Text and out change only on success, so a caller can add more bytes after false and try again
// from the start.
bool TextClient::cutReply(std::string& text, TextReply& out) {
  TextReply r;
  std::size_t pos = 0;
  const std::size_t firstEnd = text.find('\n');
  if (firstEnd == std::string::npos) return false;
  // Header lines up to the empty line.
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') {
      r.carriageReturns = true;
      line.pop_back();
    }
    // Empty lines before the first line are skipped; the first empty line after it ends the header
    // block.
    if (line.empty() && !lines.empty()) break;
    if (line.empty()) continue;
    lines.push_back(line);
  }
  r.firstLine = lines.front();
  // Two blanks in a row give an empty word: "200  OK" becomes "200", "" and "OK".
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = r.firstLine.find(' ', start);
    r.words.push_back(r.firstLine.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  // The value keeps the blank after the colon, so "Host: a" gives " a". A line without a colon
  // becomes a name with an empty value.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    r.headerLines.emplace_back(lines[i].substr(0, colon),
                               colon == std::string::npos ? std::string() : lines[i].substr(colon + 1));
  }
  const long long length = contentLength(r);
  // With "OK\ncontent-length:3\n\nabcX" the header block ends at pos 21. The body is then "abc",
  // pos moves to 24, and "X" stays in text for the next reply.
  if (length > 0) {
    if (text.size() - pos < static_cast<std::size_t>(length)) return false;
    r.body = text.substr(pos, static_cast<std::size_t>(length));
    pos += static_cast<std::size_t>(length);
  }
  r.raw = text.substr(0, pos);
  text.erase(0, pos);
  out = std::move(r);
  return true;
}

std::optional<TextReply> TextClient::read(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    TextReply reply;
    // Tried before the checks for closing and time, so a reply already in buffer_ is returned even
    // after the peer has closed or with a time-out of zero.
    if (kind_ == Kind::kTcp && cutReply(buffer_, reply)) return reply;
    if (fd_ < 0 || peerClosed_) return std::nullopt;
    // Worked out anew each round, so interrupted waits and partial replies do not lengthen the
    // total time.
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    if (kind_ == Kind::kUdp) {
      sockaddr_in from{};
      socklen_t n = sizeof(from);
      const ssize_t got = ::recvfrom(fd_, chunk, sizeof(chunk), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < 0) continue;
      std::string datagram(chunk, static_cast<std::size_t>(got));
      // A datagram that is not a whole reply is still returned, with only raw and the sender
      // filled in.
      if (!cutReply(datagram, reply)) {
        reply = TextReply();
        reply.raw = std::string(chunk, static_cast<std::size_t>(got));
      }
      char text[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      reply.sender = text;
      reply.senderPort = ntohs(from.sin_port);
      return reply;
    }
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A receive error counts as a close too; the next round then ends the read with nothing.
      peerClosed_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// After this side's own close() it returns at once, and true only if the peer had already been
// seen to close.
bool TextClient::waitClosed(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!peerClosed_ && fd_ >= 0) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) peerClosed_ = true;
  }
  return peerClosed_;
}

// Content-Length is the size of body in bytes, so an empty body is sent with 0.
std::string httpPost(const std::string& body, const std::string& path) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace wextest
