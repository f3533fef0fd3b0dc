// The incremental parser of the text command layout: fed the chunks of a
// TCP stream (or one datagram), it builds one RequestBuffer at a time and
// says through the request's state when one is ready. Requests that would
// overrun the bounds of XdtpSettings end in kXdtpStateError like any other
// unparsable request, and fault() tells the two apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wexutils/TextLines.h"
#include "wexxdtp/XdtpBuffer.h"
#include "wexxdtp/XdtpCipher.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO4 {

// Why a request ended in kXdtpStateError.
enum class XdtpFault {
  kNone,
  kSyntax,    // a header line without a name and colon
  kLimit,     // a bound of XdtpSettings, or a key that cannot be used
};

class ParseRequestData {
 public:
  explicit ParseRequestData(WexUtils::Utils& utils, const XdtpSettings& settings = xdtpSettings());

  // data holds one chunk of `length` bytes followed by a zero byte; parsing
  // starts at position and position tells where it stopped. The open
  // request's state tells the outcome: 5, 6 (position on the first byte after
  // the request) or 7: a request is ready; 1, 3 or 4: the chunk is used up
  // and the request waits for more.
  void parseText(const char* data, std::size_t length, std::size_t& position);

  // The open request (empty before the first byte and after takeRequest).
  const RequestBufferPtr& request() const { return request_; }
  XdtpState state() const { return request_ ? request_->state_ : kXdtpStateNone; }
  // Hands a finished request over; the next byte starts a fresh one, with
  // fresh per-request values.
  RequestBufferPtr takeRequest();
  XdtpFault fault() const { return fault_; }

  // A header of the open request, or "".
  std::string headerValue(const std::string& name) const;
  // That header's leading decimal digits after blanks; 0 when absent or no
  // number.
  int64_t headerNumber(const std::string& name) const;

 private:
  void startRequest();
  bool readFirstLine(const char* data, std::size_t length, std::size_t& position);
  bool readHeaders(const char* data, std::size_t length, std::size_t& position);
  bool readBody(const char* data, std::size_t length, std::size_t& position);
  bool parseLine(const std::string& line, bool commandLine);
  void addHeader(const std::string& name, const std::string& value);
  // False (and the request failed) when the key cannot be used.
  bool loadCipherKey();
  bool decipherStarHeaders();
  void decipherBody(char* bytes, std::size_t count, int64_t offset);
  bool fail(XdtpFault fault);

  WexUtils::Utils& utils_;
  const XdtpSettings& settings_;
  RequestBufferPtr request_;
  XdtpFault fault_ = XdtpFault::kNone;
  int64_t contentLength_ = 0;
  uint64_t remaining_ = 0;
  bool bodyStarted_ = false;
  WexUtils::LineReader lineReader_;
  std::string requestKey_;
  uint64_t requestKeyLength_ = 0;
  int64_t aenFlags_ = -1;
  std::size_t headerLines_ = 0;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
