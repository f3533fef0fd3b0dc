// The wire frame: a 16-byte binary header followed by a text part (a line of
// parameters, header lines, an empty line and a raw body) that may be
// enciphered; and the two records that carry a frame inside a process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

// Cipher of a frame's text part (header byte 13).
enum MessageCipher : uint8_t {
  kCipherNone = 0,
  kCipherAes256Ecb = 1,
  kCipherSm4Ecb = 2,
};

// The parser's progress through one frame.
enum RequestState : int32_t {
  kRequestStateNone = 0,
  kRequestStateFirstLine = 1,
  kRequestStateHeaders = 2,
  kRequestStateBody = 3,
  kRequestStateComplete = 4,
  kRequestStateError = 5,
};

// The binary header; multi-byte fields are big-endian on the wire.
struct FrameHeader {
  static constexpr std::size_t kSize = 16;
  // Largest frame length a TCP reader accepts (10 MiB).
  static constexpr uint32_t kMaxLength = 0xA00000;

  uint32_t length = 0;  // 16 + bytes of the text part as sent
  uint32_t sequence = 0;
  uint8_t keyBytes[2] = {0, 0};
  uint16_t command = 0;
  uint8_t flag = 0;
  uint8_t cipher = 0;

  // Reads the first 16 bytes of data (the caller guarantees them).
  static FrameHeader read(const char* data);
  // Writes the 16 header bytes (reserved bytes as 0) to out.
  void write(char* out) const;
  // The big-endian length in the first 4 bytes of data.
  static uint32_t peekLength(const char* data);
  // The key of an enciphered text part: the two key bytes, then the message key.
  std::string cipherKey(const std::string& messageKey) const;
};

// One received frame.
struct RequestBuffer {
  uint16_t command_ = 0;
  uint32_t sequence_ = 0;
  uint8_t flag_ = 0;
  uint8_t cipher_ = 0;
  std::vector<std::string> params_;
  std::map<std::string, std::string> headers_;  // names lower-cased
  std::string content_;
  RequestState state_ = kRequestStateNone;
  TcpConnectionPtr connection_;  // empty for UDP frames
  UdpDispatchPtr udpDispatch_;   // empty for TCP frames
  boost::asio::ip::udp::endpoint endpoint_;  // UDP sender; IPv4 any/0 for TCP
  std::shared_ptr<void> arrival_;  // left by the arrival hook (NetIO::setArrivalHook)
};

// One frame to send. A connection copies it when it is handed over, so the
// caller may reuse its own object at once.
struct ResponseBuffer {
  uint16_t command_ = 0;
  uint32_t sequence_ = 0;
  uint8_t flag_ = 0;
  uint8_t cipher_ = 0;
  std::vector<std::string> params_;
  std::map<std::string, std::string> headers_;
  std::string content_;  // the sender puts "content-length" among the headers itself
  TcpConnectionPtr connection_;
  UdpDispatchPtr udpDispatch_;
  boost::asio::ip::udp::endpoint endpoint_;
};

// About what the frame takes on the wire in clear: its header, parameters,
// headers and body, without their escaping.
inline uint64_t plainFrameBytes(const ResponseBuffer& frame) {
  uint64_t bytes = FrameHeader::kSize + frame.content_.size() + 2;
  for (const std::string& p : frame.params_) bytes += p.size() + 1;
  for (const auto& h : frame.headers_) bytes += h.first.size() + h.second.size() + 2;
  return bytes;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
