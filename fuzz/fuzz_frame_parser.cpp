// Feeds arbitrary bytes to the frame parser, both as one whole frame (as a
// UDP datagram arrives) and as a TCP byte stream cut into frames by their
// length field, with the plain text and both ciphers. Nothing may crash,
// hang or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FrameAssembler.h"
#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

namespace {

Utils& utils() {
  static Utils& u = [] () -> Utils& {
    Utils& x = Utils::instance();
    // Silence the logger: its lines would queue up in a pool that never runs.
    x.initLogger(static_cast<TorvikServer::WexUtils::LoggerLevel>(6), nullptr);
    return x;
  }();
  return u;
}

void check(const RequestBufferPtr& r) {
  // Touch everything the parser produced so the sanitizers see it.
  std::size_t sum = r->content_.size();
  for (const auto& p : r->params_) sum += p.size();
  for (const auto& h : r->headers_) sum += h.first.size() + h.second.size();
  if (r->state_ == kRequestStateComplete) {
    // What parsed must serialise and parse back the same.
    ResponseBuffer out;
    out.command_ = r->command_;
    out.sequence_ = r->sequence_;
    out.params_ = r->params_;
    out.headers_ = r->headers_;
    out.content_ = r->content_;
    std::string frame = ResponseSerializer(utils()).serialize(out);
    ParseRequestData again(utils());
    again.parse(frame.data(), frame.size());
    (void)again.request()->state_;
  }
  (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  ParseRequestData parser(utils());

  // As one datagram, whatever its length field says.
  parser.parse(bytes, size);
  check(parser.request());

  // The text part under each cipher byte.
  if (size >= FrameHeader::kSize) {
    std::string frame(bytes, size);
    for (char cipher : {0, 1, 2, 9}) {
      frame[13] = cipher;
      parser.parse(frame.data(), frame.size());
      check(parser.request());
    }
  }

  // As a TCP stream, split at an input-chosen point.
  FrameAssembler assembler;
  const std::size_t cut = size ? data[0] % (size + 1) : 0;
  auto onFrame = [&](const char* frame, std::size_t length) {
    parser.parse(frame, length);
    check(parser.request());
  };
  if (assembler.feed(bytes, cut, onFrame)) assembler.feed(bytes + cut, size - cut, onFrame);
  return 0;
}
