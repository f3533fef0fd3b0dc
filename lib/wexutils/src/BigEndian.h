// 32-bit words of a cipher block, most significant byte first, as both the
// AES and the SM4 standards number their bytes.
#pragma once

#include <cstdint>

namespace TorvikServer {
namespace WexUtils {

inline uint32_t load32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace WexUtils
}  // namespace TorvikServer
