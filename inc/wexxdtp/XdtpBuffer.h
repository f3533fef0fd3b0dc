// The records of the text command layout ("XDTP"): a command line, header
// lines, an empty line and a body of content-length bytes. HTTP/1.x requests
// fit it. One request as the parser builds it, one reply as a handler fills
// it; both are plain records shared by pointer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace TorvikServer {
namespace WexNetIO4 {

class TcpConnection;
class UdpDispatch;

// The parser's progress through one request (2 is not used).
enum XdtpState : int64_t {
  kXdtpStateNone = 0,       // no request begun
  kXdtpStateFirstLine = 1,  // waiting for the command line
  kXdtpStateHeaders = 3,    // reading header lines
  kXdtpStateBody = 4,       // waiting for body bytes
  kXdtpStateDone = 5,       // complete; the input chunk is used up
  kXdtpStateDoneMore = 6,   // complete; more bytes of the chunk follow
  kXdtpStateError = 7,      // unparsable; still handed on
};

using TcpConnectionPtr = std::shared_ptr<TcpConnection>;
using UdpDispatchPtr = std::shared_ptr<UdpDispatch>;

struct RequestBuffer {
  std::string command_;                          // first word, unchanged
  std::vector<std::string> params_;              // the other words, unescaped
  std::map<std::string, std::string> headers_;   // names lower-cased
  std::string content_;
  XdtpState state_ = kXdtpStateNone;
  // `*` headers until they are deciphered: name without the star, raw value.
  std::vector<std::string> starNames_;
  std::vector<std::string> starValues_;
  TcpConnectionPtr connection_;  // empty for UDP
  UdpDispatchPtr udpDispatch_;   // empty for TCP
  boost::asio::ip::udp::endpoint endpoint_{boost::asio::ip::udp::v4(), 0};
};

struct ResponseBuffer {
  std::string command_;                          // written first, unchanged
  std::vector<std::string> params_;
  std::map<std::string, std::string> headers_;   // names as stored
  std::string content_;
  TcpConnectionPtr connection_;
  UdpDispatchPtr udpDispatch_;
  boost::asio::ip::udp::endpoint endpoint_{boost::asio::ip::udp::v4(), 0};
};

using RequestBufferPtr = std::shared_ptr<RequestBuffer>;
using ResponseBufferPtr = std::shared_ptr<ResponseBuffer>;

}  // namespace WexNetIO4
}  // namespace TorvikServer
