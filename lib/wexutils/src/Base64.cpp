/*
 * Encodes bytes as Base64 text, with optional CRLF line breaks, and decodes it back. Both
 * directions work on groups of 24 bits, and the decode table is derived from the encoding alphabet
 * at compile time so the two cannot drift apart. Decoding skips whitespace anywhere but rejects
 * foreign characters, misplaced padding and unfinished groups.
 */
#include <array>
#include <string>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Must stay a multiple of 4, since lineUsed grows by 4 and is compared for equality.
constexpr size_t kLineLength = 76;

// Negative, so the markers cannot clash with the sextets 0 to 63.
enum : int8_t { kInvalid = -1, kSpace = -2, kPad = -3 };

constexpr std::array<int8_t, 256> makeDecodeTable() {
  std::array<int8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  table[static_cast<unsigned char>('\t')] = kSpace;
  table[static_cast<unsigned char>('\n')] = kSpace;
  table[static_cast<unsigned char>('\r')] = kSpace;
  table[static_cast<unsigned char>(' ')] = kSpace;
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}

constexpr std::array<int8_t, 256> kDecode = makeDecodeTable();

}  // namespace

std::string Utils::base64Encode(const unsigned char* data, int32_t length, bool lineBreaks) const {
  if (data == nullptr || length <= 0) return {};
  const size_t n = static_cast<size_t>(length);
  const size_t plainLength = 4 * (n / 3) + (n % 3 != 0 ? 4 : 0);
  // Breaks fall between lines: 76 characters need none, 80 need one. n is at least 1 here, so
  // plainLength - 1 cannot wrap.
  const size_t breaks = lineBreaks ? (plainLength - 1) / kLineLength : 0;
  std::string text;
  text.reserve(plainLength + 2 * breaks);

  size_t lineUsed = 0;
  auto putGroup = [&](char a, char b, char c, char d) {
    // Breaking before a group, not after one, keeps the text from ending in CRLF.
    if (lineBreaks && lineUsed == kLineLength) {
      text += "\r\n";
      lineUsed = 0;
    }
    text += a;
    text += b;
    text += c;
    text += d;
    lineUsed += 4;
  };

  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // "Man" is 0x4D616E, which splits into 19, 22, 5, 46 and so "TWFu".
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    putGroup(kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63],
             kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    const uint32_t v = uint32_t{data[i]} << 16;
    putGroup(kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '=');
  } else if (n - i == 2) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    putGroup(kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '=');
  }
  return text;
}

bool Utils::base64Decode(const std::string& text, std::string& out) const {
  std::string decoded;
  decoded.reserve(text.size() / 4 * 3 + 3);
  uint32_t group = 0;    // sextets of the group being read
  int inGroup = 0;       // significant characters of that group so far
  int padding = 0;       // "=" seen; once set only "=" and whitespace may follow
  bool finished = false; // a padded group has closed the text

  for (const char ch : text) {
    const int8_t code = kDecode[static_cast<unsigned char>(ch)];
    if (code == kSpace) continue;
    if (code == kInvalid || finished) return false;
    if (code == kPad) {
      // Only the last two places of a group may be padding.
      if (inGroup < 2) return false;
      ++padding;
      // Padding counts as a zero sextet, so the real bits stay aligned: "TQ==" becomes 0x4D0000,
      // of which one byte is kept.
      group <<= 6;
    } else {
      if (padding != 0) return false;  // "=" followed by data
      group = (group << 6) | static_cast<uint32_t>(code);
    }
    if (++inGroup == 4) {
      decoded += static_cast<char>(group >> 16);
      if (padding < 2) decoded += static_cast<char>(group >> 8);
      if (padding < 1) decoded += static_cast<char>(group);
      finished = padding != 0;
      group = 0;
      inGroup = 0;
    }
  }
  // Text that yields no bytes, such as an empty or all-whitespace one, fails too. out is written
  // only after success, so a failed call leaves it unchanged.
  if (inGroup != 0 || decoded.empty()) return false;
  out = std::move(decoded);
  return true;
}

}  // namespace WexUtils
}  // namespace TorvikServer
