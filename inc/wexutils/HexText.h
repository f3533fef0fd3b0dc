// Hexadecimal text: digest bytes as lower-case digits, most significant
// digit first, and the value of one digit.
#pragma once

#include <cstddef>
#include <string>

namespace TorvikServer {
namespace WexUtils {

inline std::string hexText(const unsigned char* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return text;
}

// 0 to 15 for a hexadecimal digit of either case, -1 for any other
// character.
inline int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace WexUtils
}  // namespace TorvikServer
