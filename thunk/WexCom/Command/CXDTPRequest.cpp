/*
 * Turns received bytes into a reply with a state machine that can stop at any byte and go on with
 * the next buffer. ParseCommand() drives it: ReadLine() gathers lines, ParseLine() splits them,
 * ReadContentLength() decides whether a body follows and where it goes, and AddToBody() counts it
 * in. What must survive between buffers is kept in state_, line_ and received_. Bad input ends in
 * fail(), which drops the buffer; OnPeerClosed() settles a reply the connection cut short.
 */
#include "Command/CXDTPRequest.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "CAtStringMgr.h"
#include "CXDTPBaseHandle.h"
#include "Command/CMyXDTPFun.h"

namespace TorvikServer {
namespace WexCom {

namespace {

constexpr const char* kSpace = " \t\r\n\v\f";

// A whole decimal number, white space around it allowed; false for a sign,
// any other character or a value beyond 64 bits.
bool strictLength(const std::string& text, int64_t& value) {
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return false;
  const std::size_t last = text.find_last_not_of(kSpace);
  uint64_t v = 0;
  for (std::size_t i = first; i <= last; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const unsigned digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, so v never wraps. At v = 922337203685477580 a digit 7
    // gives exactly the largest int64_t and passes, while a digit 8 lowers the quotient to
    // 922337203685477579 and is refused.
    if (v > (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - digit) / 10) return false;
    v = v * 10 + digit;
  }
  value = static_cast<int64_t>(v);
  return true;
}

}  // namespace

void CXDTPRequest::Reset() {
  CXDTPBase::Reset();
  state_ = kWaiting;
  received_ = 0;
  streamed_ = false;
}

std::string CXDTPRequest::GetBodyText() const {
  if (!body_ || body_->GetLength() == 0) return std::string();
  const char* data = body_->GetData();
  const void* zero = std::memchr(data, '\0', body_->GetLength());
  return std::string(data, zero ? static_cast<const char*>(zero) - data : body_->GetLength());
}

bool CXDTPRequest::ReadLine(const char* data, std::size_t length, std::size_t& position,
                            std::string& line) {
  const char* start = data + position;
  const void* feed = std::memchr(start, '\n', length - position);
  const std::size_t end = feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - data) : length;
  // Added to what earlier buffers left in line_, so a line may be cut anywhere. Carriage returns
  // are dropped wherever they stand, not only before the line feed.
  for (std::size_t i = position; i < end; ++i)
    if (data[i] != '\r') line_ += data[i];
  if (!feed) {
    position = length;
    return false;
  }
  position = end + 1;
  line.swap(line_);
  line_.clear();
  return true;
}

AtRef<CAtBuffer> CXDTPRequest::fail(CAtBuffer& received) {
  state_ = kFailed;
  line_.clear();
  received.SetLength(0);
  return AtRef<CAtBuffer>();
}

AtRef<CAtBuffer> CXDTPRequest::ParseCommand(CAtBuffer& received) {
  // A failed reply stays failed and swallows later buffers, because its end is unknown and no next
  // reply could be found in them.
  if (state_ == kFailed) return fail(received);
  const char* data = received.GetData();
  const std::size_t length = received.GetLength();
  std::size_t position = 0;
  std::string line;
  // A reply that is already complete skips the loop, and the bytes passed in come back as the
  // rest.
  while (position < length && state_ != kComplete) {
    switch (state_) {
      case kWaiting:
      case kFirstLine:
        state_ = kFirstLine;
        if (!ReadLine(data, length, position, line)) {
          // The unfinished line is measured too, or a peer that sends no line feed could make
          // line_ grow without end.
          if (line_.size() > kMaxLineBytes) return fail(received);
          break;
        }
        if (line.size() > kMaxLineBytes) return fail(received);
        if (line.empty()) break;  // empty lines before a reply are skipped
        ParseLine(line, true);
        state_ = kProperties;
        break;
      case kProperties:
        if (!ReadLine(data, length, position, line)) {
          if (line_.size() > kMaxLineBytes) return fail(received);
          break;
        }
        if (line.size() > kMaxLineBytes) return fail(received);
        if (line.empty()) {
          // Read only at the empty line, when the command word and the properties it depends on
          // are all known.
          if (!ReadContentLength()) return fail(received);
          state_ = contentLength_ > 0 ? kBody : kComplete;
          break;
        }
        if (!ParseLine(line, false) || properties_.size() > kMaxProperties) return fail(received);
        break;
      case kBody:
        if (!AddToBody(data, length, position)) return fail(received);
        break;
      default:
        return fail(received);
    }
  }
  AtRef<CAtBuffer> rest;
  if (state_ == kComplete) {
    // The zero byte ends this reply; left in place it would become the first character of the next
    // command word.
    if (GetPropertyInt("IsStrCmd") == 1 && position < length && data[position] == '\0') ++position;
    if (position < length) {
      const std::size_t left = length - position;
      rest = AtRef<CAtBuffer>::adopt(CMyXDTPFun::AllocateBuffer(std::max<std::size_t>(left, 5000)));
      rest->Append(data + position, left);
    }
  }
  // Emptied last, because data points into this buffer and the rest is copied from there.
  received.SetLength(0);
  return rest;
}

void CXDTPRequest::OnPeerClosed() {
  if (state_ == kComplete || state_ == kFailed) return;
  if ((state_ == kWaiting || state_ == kFirstLine) && !line_.empty()) {
    // A lone line is read as any command line: "ERR 905" is the word ERR
    // with its code, not a word of its own that would pass for success.
    rawLine_ = 1;
    std::string line;
    line.swap(line_);
    ParseLine(line, true);
    state_ = kComplete;
    return;
  }
  state_ = kFailed;
  line_.clear();
}

bool CXDTPRequest::ParseLine(const std::string& line, bool commandLine) {
  if (commandLine) {
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      cmdWord_ = line;
      params_.clear();
    } else {
      cmdWord_ = line.substr(0, blank);
      ParseParams(line.substr(blank + 1));
    }
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  // Only white space before the value goes, and it goes before unescaping, so a blank sent as %20
  // at the start survives. The split is at the first colon, so a value may hold more of them.
  const std::size_t value = line.find_first_not_of(kSpace, colon + 1);
  SetProperty(line.substr(0, colon),
              CMyXDTPFun::Unescape(value == std::string::npos ? std::string() : line.substr(value)));
  return true;
}

void CXDTPRequest::ParseParams(const std::string& text) {
  params_.clear();
  // Needs cmdWord_ to be set already, as ParseLine() does before it calls here.
  const bool get = equalNoCase(cmdWord_, "GET");
  std::string list = text, item;
  // Split first and decoded after, so an escaped blank stays inside its parameter. Two blanks in a
  // row give an empty one: "a  b " becomes "a", "" and "b".
  while (CAtStringMgr::PopItem(list, item, " "))
    params_.push_back(get ? CMyXDTPFun::UrlDecode(item) : CMyXDTPFun::Unescape(item));
}

bool CXDTPRequest::ReadContentLength() {
  contentLength_ = 0;
  const auto it = properties_.find("content-length");
  if (it == properties_.end() || it->second.empty()) return true;
  if (!strictLength(it->second, contentLength_)) return false;
  // Settled before the size check, since only a held body is bound by kMaxHeldBody.
  streamed_ = sink_ && CMyXDTPFun::IsStreamingWord(cmdWord_);
  return streamed_ || contentLength_ <= kMaxHeldBody;
}

bool CXDTPRequest::AddToBody(const char* data, std::size_t length, std::size_t& position) {
  // Bytes past the declared length are left for the next reply: with length 5, 3 received and 10
  // at hand, 2 are taken and 8 remain.
  const uint64_t expected = static_cast<uint64_t>(contentLength_ - received_);
  const std::size_t take =
      static_cast<std::size_t>(std::min<uint64_t>(expected, length - position));
  if (streamed_) {
    if (!sink_->OnReceiveBody(*this, data + position, take)) return false;
  } else {
    if (!body_) body_ = AtRef<CAtBuffer>::adopt(CMyXDTPFun::AllocateBuffer(0));
    if (body_->GetRoom() < take) {
      // Grows with what arrives, in doubling steps, never past the length.
      const std::size_t need = body_->GetLength() + take;
      // With 8000 bytes held in a capacity of 8000 and 1000 arriving, doubling asks for 16000; a
      // declared length of 12000 cuts that to 12000, still above the 9000 needed.
      body_->Reserve(static_cast<std::size_t>(std::min<int64_t>(
          contentLength_, static_cast<int64_t>(std::max(need, body_->GetCapacity() * 2)))));
    }
    body_->Append(data + position, take);
  }
  position += take;
  received_ += static_cast<int64_t>(take);
  // Reaching the exact count stops the loop in ParseCommand() with position on the first byte
  // after the body.
  if (received_ == contentLength_) state_ = kComplete;
  return true;
}

}  // namespace WexCom
}  // namespace TorvikServer
