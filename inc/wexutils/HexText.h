// Digest bytes as lower-case hexadecimal text, most significant digit first.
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

}  // namespace WexUtils
}  // namespace TorvikServer
