/*
 * Builds the pieces of one push notification: the JSON payload, the token bytes and the binary
 * frame around them. The constructor cuts the texts, json() escapes them and shortens the alert
 * further if needed, and DecodeDeviceToken turns the token text into bytes. BuildNotificationFrame
 * joins the results as given, without checking them, so the caller decodes the token first. No
 * state is shared between calls.
 */
#include "ApnsPayload.h"

#include <ctime>

#include "PushText.h"

namespace TorvikServer {
namespace VoPushServer {

namespace {

const char kHex[] = "0123456789abcdef";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string cutText(const std::string& text) { return CutAlert(text, ApnsPayload::kTextMax); }

// High byte first: 300 is written as 01 2C.
void putBe16(std::string& out, std::size_t n) {
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

}  // namespace

ApnsPayload::ApnsPayload(const std::string& alertText, int32_t badgeNumber,
                         const std::string& caption)
    : alert(cutText(alertText)), badge(badgeNumber), actionCaption(cutText(caption)) {}

std::string JsonString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; unsigned,
    // UTF-8 text passes through unchanged.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string ApnsPayload::json() const {
  const std::string badgeMember = badge != 0 ? ",\"badge\":" + std::to_string(badge) : "";
  const std::string caption = JsonString(actionCaption);
  std::string body = alert;
  // Size is measured after escaping. With no badge and no caption, a body of 99 quotation marks
  // gives 265 bytes; dropping five of them gives exactly 255.
  for (;;) {
    std::string text = "{\"aps\":{\"alert\":{\"body\":" + JsonString(body) +
                       ",\"action-loc-key\":" + caption + "}" + badgeMember +
                       ",\"sound\":\"default\"}}";
    // Escapes can make a short alert long; it gives up characters, never
    // the rest of the payload.
    if (text.size() <= kPayloadMax || body.empty()) return text;
    // Shortens the unescaped text, so an escape sequence is never split.
    body.resize(WithoutLastChar(body));
  }
}

bool DecodeDeviceToken(const std::string& text, std::string& bytes) {
  if (text.size() < 64 || text.size() > 70) return false;
  for (const char c : text)
    if (c != ' ' && !isHexDigit(c)) return false;
  // Zero-filled first, so bytes the text does not reach stay 0.
  bytes.assign(kTokenBytes, '\0');
  std::size_t filled = 0;
  // Stops at 32 bytes: of 70 digits without blanks, the last six are not read.
  for (std::size_t at = 0; at < text.size() && filled < kTokenBytes;) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    // A pair whose second character is a blank reads as its first alone.
    int value = hexValue(text[at]);
    if (at + 1 < text.size() && text[at + 1] != ' ') value = value * 16 + hexValue(text[at + 1]);
    bytes[filled++] = static_cast<char>(value);
    // Steps over the blank too when the digit stood alone: "4 f2" gives 04 F2.
    at += 2;
  }
  return true;
}

std::string BuildNotificationFrame(const std::string& tokenBytes, const std::string& payload,
                                   uint32_t expiry) {
  std::string f;
  f.reserve(kFrameHeadBytes + payload.size());
  f.push_back('\x01');
  // The explicit length is needed because the bytes include zeros, at which a plain C string would
  // end.
  f.append("\xd2\x04\x00\x00", 4);
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((expiry >> shift) & 0xFF));
  putBe16(f, tokenBytes.size());
  f += tokenBytes;
  putBe16(f, payload.size());
  f += payload;
  return f;
}

uint32_t NotificationExpiry() {
  // Added in 64 bits, then cut to the low 32 that the frame has room for.
  return static_cast<uint32_t>(static_cast<uint64_t>(std::time(nullptr)) + 86400);
}

}  // namespace VoPushServer
}  // namespace TorvikServer
