// A blocking frame client for tests and tools: connects to a TCP port, writes
// frames (plain or enciphered, with the process's message key or a given
// one), and reads and parses the frames that come back, each read bounded by
// a time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wexnetio/Frame.h"

namespace wextest {

using Millis = std::chrono::milliseconds;

// A frame to send. "content-length" is added for a non-empty body.
TorvikServer::WexNetIO::ResponseBuffer makeFrame(
    uint16_t command, std::vector<std::string> params = {},
    std::map<std::string, std::string> headers = {}, std::string body = {},
    uint8_t cipher = TorvikServer::WexNetIO::kCipherNone, uint32_t sequence = 0);

// The bytes of one frame as the library writes it.
std::string serializeFrame(const TorvikServer::WexNetIO::ResponseBuffer& frame,
                           const std::string* messageKey = nullptr);

class FrameClient {
 public:
  // Connects at once; throws std::runtime_error when it cannot.
  explicit FrameClient(uint16_t port, const std::string& host = "127.0.0.1");
  ~FrameClient();
  FrameClient(const FrameClient&) = delete;
  FrameClient& operator=(const FrameClient&) = delete;

  // Enciphers and deciphers with this message key instead of the process's.
  void setMessageKey(const std::string& key);
  void useProcessMessageKey();

  // Serialises (cipher from frame.cipher_) and writes the frame.
  void send(const TorvikServer::WexNetIO::ResponseBuffer& frame);
  // Writes raw bytes (split or malformed frames).
  void sendRaw(const std::string& bytes);

  // Reads one whole frame and parses it; null on time-out or when the peer
  // closed the link first.
  TorvikServer::WexNetIO::RequestBufferPtr read(Millis timeout = Millis(5000));
  // The raw bytes of the next frame (header included); false on time-out or close.
  bool readRaw(std::string& frame, Millis timeout = Millis(5000));
  // True when the peer closes the link within the time-out (bytes that
  // still arrive before the close are discarded).
  bool waitClosed(Millis timeout = Millis(5000));

  void close();
  bool isOpen() const { return fd_ >= 0; }
  uint16_t localPort() const;

  // A slow reader from now on, as a phone or a remote office is: the
  // socket's receive buffer is cut to receiveBuffer bytes and what it reads
  // is paced to bytesPerSecond, so the sender meets the reader's own flow
  // control.
  void readSlowly(int receiveBuffer, uint64_t bytesPerSecond);

 private:
  // Fills buffer_ to at least n bytes; false on time-out or close.
  bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peerClosed_ = false;
  bool ownKey_ = false;
  std::string key_;
  std::string buffer_;
  // readSlowly: the pace, and what was read since it began.
  uint64_t bytesPerSecond_ = 0;
  uint64_t pacedBytes_ = 0;
  std::chrono::steady_clock::time_point pacedFrom_;
};

// A frame client that keeps what it read past: frames of two roads (a
// reply relayed by one link, a notice by another) may arrive in either
// order, so a frame read while waiting for another command is kept for a
// later wait on its own.
class KeepingClient : public FrameClient {
 public:
  using FrameClient::FrameClient;
  using Match = std::function<bool(const TorvikServer::WexNetIO::RequestBuffer&)>;

  // The next frame of the command (that the match accepts), a kept one
  // first; null when none came.
  TorvikServer::WexNetIO::RequestBufferPtr next(uint16_t command, Millis timeout = Millis(5000),
                                                const Match& match = nullptr);
  // Frames read and kept so far, oldest first.
  const std::deque<TorvikServer::WexNetIO::RequestBufferPtr>& kept() const { return held_; }

 private:
  std::deque<TorvikServer::WexNetIO::RequestBufferPtr> held_;
};

}  // namespace wextest
