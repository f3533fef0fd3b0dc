// The frame parser: turns one whole frame (header and text part) into a
// RequestBuffer. A parser never throws on its input; what it cannot read is
// left in a state other than kRequestStateComplete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "wexnetio/Frame.h"
#include "wexutils/TextLines.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

class ParseRequestData {
 public:
  explicit ParseRequestData(WexUtils::Utils& utils);

  // Parses one frame of the given length (the length from its header, or the
  // datagram size) into a new request; returns the request's state. The
  // message key is the process's (Utils::GetMsgEncryptKey).
  RequestState parse(const char* frame, std::size_t length);
  // The same with an explicit message key, for peers that hold another one.
  RequestState parse(const char* frame, std::size_t length, const std::string& messageKey);

  const RequestBufferPtr& request() const { return request_; }
  // Hands the parsed request over; the parser holds none until the next
  // parse. A connection takes each request this way: the request names the
  // connection, and a parser that kept it would keep its own connection
  // alive for good.
  RequestBufferPtr takeRequest() { return std::move(request_); }
  // The value of a header of the request being filled, or "".
  std::string headerValue(const std::string& name) const;

 private:
  RequestState parseWithKey(const char* frame, std::size_t length, const std::string* messageKey);
  void parseText(const char* text, std::size_t length, std::size_t pos);
  bool readLine(const char* text, std::size_t length, std::size_t& pos, std::string& line);
  bool parseLine(const std::string& line);
  void parseFirstLine(const std::string& line);
  void addHeader(const std::string& name, const std::string& value);

  WexUtils::Utils& utils_;
  RequestBufferPtr request_;
  int64_t contentLength_ = 0;
  WexUtils::LineReader lineReader_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
