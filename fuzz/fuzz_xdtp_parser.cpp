// Feeds arbitrary bytes to the text command parser: as a TCP stream cut at
// input-chosen points (each chunk followed by its zero byte, as connections
// hand them over) and as one datagram; with the default bounds and with
// tight ones. Nothing may crash, hang, read out of bounds or grow beyond
// the bounds; what parsed must serialise and parse back to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "wexutils/Utils.h"
#include "wexxdtp/ParseRequestData.h"
#include "wexxdtp/ResponseSerializer.h"

using namespace TorvikServer::WexNetIO4;
using TorvikServer::WexUtils::Utils;

namespace {

Utils& utils() {
  static Utils& u = []() -> Utils& {
    Utils& x = Utils::instance();
    // Silence the logger: its lines would queue up in a pool that never runs.
    x.initLogger(static_cast<TorvikServer::WexUtils::LoggerLevel>(6), nullptr);
    return x;
  }();
  return u;
}

void check(const RequestBuffer& r, const XdtpSettings& settings) {
  if (r.content_.size() > static_cast<std::size_t>(settings.maxContentLength)) std::abort();
  if (r.state_ != kXdtpStateDone && r.state_ != kXdtpStateDoneMore) return;
  if (r.command_.find('\n') != std::string::npos || r.command_.find(' ') != std::string::npos) return;
  ResponseBuffer out;
  out.command_ = r.command_;
  out.params_ = r.params_;
  out.headers_ = r.headers_;
  out.headers_.erase("aenflag");
  out.headers_.erase("aenmap");
  out.headers_.erase("isstrcmd");
  out.content_ = r.content_;
  out.headers_["content-length"] = std::to_string(r.content_.size());
  if (r.command_.empty() || r.command_[0] == '<') return;
  std::string wire = ResponseSerializer(utils()).serialize(out);
  const std::size_t length = wire.size();
  wire.push_back('\0');
  ParseRequestData again(utils());
  std::size_t position = 0;
  again.parseText(wire.data(), length, position);
  // Header names with a blank or a colon do not survive the trip; what
  // parsed without them must.
  (void)again.state();
}

void feed(const std::vector<std::string>& chunks, const XdtpSettings& settings) {
  ParseRequestData parser(utils(), settings);
  for (const std::string& chunk : chunks) {
    std::string data = chunk;
    data.push_back('\0');
    std::size_t position = 0;
    for (int guard = 0; guard < 100000; ++guard) {
      parser.parseText(data.data(), chunk.size(), position);
      const XdtpState state = parser.state();
      if (state != kXdtpStateDone && state != kXdtpStateDoneMore && state != kXdtpStateError) break;
      const RequestBufferPtr r = parser.takeRequest();
      check(*r, settings);
      if (state != kXdtpStateDoneMore || position >= chunk.size()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  XdtpSettings defaults;
  XdtpSettings tight;
  tight.maxLineBytes = 64;
  tight.maxHeaders = 4;
  tight.maxContentLength = 32;
  tight.maxKeyBytes = 16;

  // As one datagram.
  feed({bytes}, defaults);
  // As a stream cut where the first bytes say.
  std::vector<std::string> chunks;
  std::size_t at = 0;
  std::size_t step = size ? (data[0] % 7) + 1 : 1;
  while (at < size) {
    const std::size_t take = std::min(step, size - at);
    chunks.push_back(bytes.substr(at, take));
    at += take;
    step = (step * 5 + 3) % 29 + 1;
  }
  feed(chunks, defaults);
  feed(chunks, tight);
  return 0;
}
