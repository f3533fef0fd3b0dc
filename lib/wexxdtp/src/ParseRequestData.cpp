/*
 * Turns a byte stream that arrives in chunks into requests: a command line, headers up to an empty
 * line, and a body of the declared length. parseText picks a reader by the request's state, and
 * the shared position lets each one go on where the last stopped. It returns after one request;
 * the caller must take that with takeRequest before later bytes are parsed. Star headers wait
 * until the empty line, because the headers that select their key may follow them. A broken rule
 * goes through fail, which leaves the request in the error state.
 */
#include "wexxdtp/ParseRequestData.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO4 {

namespace {

constexpr char kPolicyProbe[] = "<policy-file-request/>";
// sizeof counts the closing zero byte, which is not part of the probe's text.
constexpr std::size_t kPolicyProbeLength = sizeof(kPolicyProbe) - 1;
// These are bits of the aenflag number and can be combined: 129 is 0x81, the body XOR plus star
// headers under the request's key.
constexpr int64_t kBodyXor = 0x01;
constexpr int64_t kStarHeaderKey = 0x20;
constexpr int64_t kStarRequestKey = 0x80;

// Decimal digits from the start of the text (after an optional sign when
// signed is set), saturating; 0 when there are none.
int64_t leadingNumber(const std::string& text, std::size_t from, bool allowSign) {
  std::size_t i = from;
  bool negative = false;
  if (allowSign && i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before multiplying, so value cannot overflow. With 922337203685477580 so far, a digit
    // 7 still fits and gives the maximum, while 8 saturates.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      value = std::numeric_limits<int64_t>::max();
      break;
    }
    value = value * 10 + digit;
  }
  // The largest magnitude is the positive maximum, whose negative also fits.
  return negative ? -value : value;
}

// The chunk is the probe when its text up to its first zero byte (or its
// end) is the probe's text and nothing else.
bool isPolicyProbe(const char* data, std::size_t length) {
  // The length test comes first so that an empty chunk is not read.
  if (length < kPolicyProbeLength || data[0] != '<') return false;
  const void* zero = std::memchr(data, '\0', length);
  const std::size_t text = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - data) : length;
  return text == kPolicyProbeLength && std::memcmp(data, kPolicyProbe, kPolicyProbeLength) == 0;
}

}  // namespace

ParseRequestData::ParseRequestData(WexUtils::Utils& utils, const XdtpSettings& settings)
    : utils_(utils), settings_(settings) {}

void ParseRequestData::startRequest() {
  request_ = std::make_shared<RequestBuffer>();
  request_->state_ = kXdtpStateFirstLine;
  fault_ = XdtpFault::kNone;
  contentLength_ = 0;
  remaining_ = 0;
  bodyStarted_ = false;
  requestKey_.clear();
  requestKeyLength_ = 0;
  // -1 means that the flag header has not been looked up yet; loadCipherKey acts on that.
  aenFlags_ = -1;
  headerLines_ = 0;
}

// The move leaves request_ null, which makes parseText start a new request at the next byte.
RequestBufferPtr ParseRequestData::takeRequest() { return std::move(request_); }

bool ParseRequestData::fail(XdtpFault fault) {
  // A half-read line must not be joined to the next request.
  lineReader_.clear();
  fault_ = fault;
  request_->state_ = kXdtpStateError;
  return false;
}

void ParseRequestData::parseText(const char* data, std::size_t length, std::size_t& position) {
  while (position < length) {
    if (!request_ || request_->state_ == kXdtpStateNone) startRequest();
    bool goOn = false;
    switch (request_->state_) {
      case kXdtpStateFirstLine: goOn = readFirstLine(data, length, position); break;
      case kXdtpStateHeaders: goOn = readHeaders(data, length, position); break;
      case kXdtpStateBody: goOn = readBody(data, length, position); break;
      // A finished or failed request that was not taken blocks further parsing, and position stays
      // where it is.
      default: return;
    }
    const XdtpState state = request_->state_;
    if (state == kXdtpStateDone || state == kXdtpStateDoneMore) {
      // A sender that ends its commands with a zero byte: the byte belongs
      // to this request.
      if (headerNumber("isstrcmd") == 1 && position < length && data[position] == '\0') ++position;
      return;
    }
    // Without an error, false means that the chunk is used up and the state waits for the next
    // one.
    if (state == kXdtpStateError || !goOn) return;
  }
}

bool ParseRequestData::readFirstLine(const char* data, std::size_t length, std::size_t& position) {
  // Noted before zero bytes are skipped, because the probe must be a chunk of its own and not the
  // continuation of a line.
  const bool freshChunk = position == 0 && lineReader_.buffered() == 0;
  // What a sender's closing zero byte leaves when it arrives with the next chunk.
  if (lineReader_.buffered() == 0)
    while (position < length && data[position] == '\0') ++position;
  if (position >= length) return false;
  std::string line;
  if (lineReader_.readLine(data, length, position, line)) {
    // A line that arrives complete is measured here; the check at the end stops one whose line end
    // does not come.
    if (line.size() > settings_.maxLineBytes) return fail(XdtpFault::kLimit);
    // Empty lines before the command are skipped: the state stays, and parseText calls again.
    if (line.empty()) return true;
    parseLine(line, true);
    request_->state_ = kXdtpStateHeaders;
    return true;
  }
  if (freshChunk && isPolicyProbe(data, length)) {
    // The probe has no line end. Whatever the reader kept of it would otherwise stand before the
    // next command.
    lineReader_.clear();
    request_->command_ = kPolicyProbe;
    request_->state_ = kXdtpStateDone;
    position = length;
    return true;
  }
  if (lineReader_.buffered() > settings_.maxLineBytes) return fail(XdtpFault::kLimit);
  return false;
}

bool ParseRequestData::readHeaders(const char* data, std::size_t length, std::size_t& position) {
  std::string line;
  for (;;) {
    if (!lineReader_.readLine(data, length, position, line)) {
      if (lineReader_.buffered() > settings_.maxLineBytes) return fail(XdtpFault::kLimit);
      return false;
    }
    if (line.size() > settings_.maxLineBytes) return fail(XdtpFault::kLimit);
    if (line.empty()) break;
    // The count is a member, so it carries on over chunks, and it includes star headers.
    if (++headerLines_ > settings_.maxHeaders) return fail(XdtpFault::kLimit);
    if (!parseLine(line, false)) return fail(XdtpFault::kSyntax);
  }
  // Runs before the length is looked up, so a content-length sent as a star header counts as well.
  if (!decipherStarHeaders()) return false;
  const std::string length_text = headerValue("content-length");
  // The sign is read so that "-5" is refused below; without it the text would count as 0 and the
  // request as one without a body.
  contentLength_ = length_text.empty() ? 0 : leadingNumber(length_text, 0, true);
  if (contentLength_ < 0 || contentLength_ > settings_.maxContentLength)
    return fail(XdtpFault::kLimit);
  if (contentLength_ != 0) {
    request_->state_ = kXdtpStateBody;
  } else {
    request_->state_ = position == length ? kXdtpStateDone : kXdtpStateDoneMore;
  }
  return true;
}

bool ParseRequestData::readBody(const char* data, std::size_t length, std::size_t& position) {
  if (!bodyStarted_) {
    bodyStarted_ = true;
    remaining_ = static_cast<uint64_t>(contentLength_);
    // Room grows with what arrives: a declared length alone reserves little.
    request_->content_.reserve(std::min<uint64_t>(remaining_, 64 * 1024));
  }
  // With 10 bytes declared, a chunk of 6 gives take 6 at offset 0. A next chunk of 9 gives take 4
  // at offset 10 - 4 = 6, and its last 5 bytes are left for the next request.
  const uint64_t take = std::min<uint64_t>(remaining_, length - position);
  std::string& content = request_->content_;
  const std::size_t at = content.size();
  content.append(data + position, static_cast<std::size_t>(take));
  // The offset needs remaining_ as it was before this piece, so the subtraction comes later.
  decipherBody(&content[at], static_cast<std::size_t>(take),
               contentLength_ - static_cast<int64_t>(remaining_));
  position += static_cast<std::size_t>(take);
  remaining_ -= take;
  if (remaining_ != 0) return false;
  request_->state_ = position == length ? kXdtpStateDone : kXdtpStateDoneMore;
  return true;
}

bool ParseRequestData::parseLine(const std::string& line, bool commandLine) {
  RequestBuffer& request = *request_;
  if (commandLine) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      request.command_ = line;
      request.params_.clear();
    } else {
      request.command_ = line.substr(0, blank);
      WexUtils::splitEscapedWords(utils_, line.substr(blank + 1), request.params_);
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  // A header needs a colon and at least one character before it.
  if (colon == std::string::npos || colon == 0) return false;
  if (line[0] == '*') {
    // Kept aside without the star; decipherStarHeaders adds them to the others later.
    request.starNames_.push_back(line.substr(1, colon - 1));
    request.starValues_.push_back(line.substr(colon + 1));
    return true;
  }
  addHeader(line.substr(0, colon), line.substr(colon + 1));
  return true;
}

void ParseRequestData::addHeader(const std::string& name, const std::string& value) {
  WexUtils::storeEscapedHeader(utils_, name, value, request_->headers_);
}

std::string ParseRequestData::headerValue(const std::string& name) const {
  if (!request_) return std::string();
  const auto it = request_->headers_.find(name);
  return it == request_->headers_.end() ? std::string() : it->second;
}

int64_t ParseRequestData::headerNumber(const std::string& name) const {
  const std::string value = headerValue(name);
  const std::size_t first = value.find_first_not_of(' ');
  // Blanks are skipped but a sign is not, so "-1" reads as 0 and a header cannot bring back the -1
  // that marks aenFlags_ as unread.
  return first == std::string::npos ? 0 : leadingNumber(value, first, false);
}

bool ParseRequestData::loadCipherKey() {
  if (aenFlags_ != -1) return true;
  aenFlags_ = headerNumber("aenflag");
  if (aenFlags_ != 0 && requestKeyLength_ == 0) {
    const std::string map = headerValue("aenmap");
    if (!map.empty()) {
      // The size is limited before the decoding work and once more on the result.
      if (map.size() > settings_.maxKeyBytes) return fail(XdtpFault::kLimit);
      bool valid = false;
      requestKey_ = decodeAndDecipher(map, settings_.keyMapPassword, &valid);
      if (!valid || requestKey_.size() > settings_.maxKeyBytes) return fail(XdtpFault::kLimit);
    } else {
      // Without a key in the request, the configured one applies to this request.
      requestKey_ = settings_.bodyKey;
    }
    requestKeyLength_ = requestKey_.size();
  }
  // The body's XOR would divide by the key's length.
  if ((aenFlags_ & kBodyXor) && requestKeyLength_ == 0) return fail(XdtpFault::kLimit);
  return true;
}

bool ParseRequestData::decipherStarHeaders() {
  if (!loadCipherKey()) return false;
  RequestBuffer& request = *request_;
  for (std::size_t i = 0; i < request.starNames_.size(); ++i) {
    std::string value = request.starValues_[i];
    bool valid = true;
    // The request's key wins when both bits are set; with neither, the value is stored as it came.
    if (aenFlags_ & kStarRequestKey) {
      value = decodeAndDecipher(value, requestKey_, &valid);
    } else if (aenFlags_ & kStarHeaderKey) {
      value = decodeAndDecipher(value, settings_.headerKey, &valid);
    }
    if (!valid) return fail(XdtpFault::kLimit);
    addHeader(request.starNames_[i], value);
  }
  request.starNames_.clear();
  request.starValues_.clear();
  return true;
}

void ParseRequestData::decipherBody(char* bytes, std::size_t count, int64_t offset) {
  if (!(aenFlags_ & kBodyXor) || requestKeyLength_ == 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    // The key position follows from the place in the whole body, so chunk borders do not matter.
    // With a key of 4 bytes, a piece at offset 6 starts with key byte 2.
    const uint64_t k = (static_cast<uint64_t>(offset) + i) % requestKeyLength_;
    bytes[i] = static_cast<char>(bytes[i] ^ requestKey_[static_cast<std::size_t>(k)]);
  }
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
