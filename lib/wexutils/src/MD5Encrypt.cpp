/*
 * Computes an MD5 digest and returns it as text through hexText, either in one Encrypt call or by
 * Update calls ended with Final. Update feeds whole 64-byte blocks to Transform and keeps the
 * unfinished tail in buffer_. Final pads through Update as well, then resets the object for the
 * next message. State, bit count and buffer belong to one message at a time, so two messages
 * cannot be interleaved on one object.
 */
#include "wexutils/MD5Encrypt.h"

#include <cstring>

#include "wexutils/HexText.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n must lie in 1 to 31, since a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline void storeLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

CMD5Encrypt::CMD5Encrypt() { reset(); }

CMD5Encrypt::~CMD5Encrypt() = default;

void CMD5Encrypt::reset() {
  state_[0] = 0x67452301;
  state_[1] = 0xefcdab89;
  state_[2] = 0x98badcfe;
  state_[3] = 0x10325476;
  count_[0] = 0;
  count_[1] = 0;
  std::memset(buffer_, 0, sizeof(buffer_));
}

// The leading reset drops whatever earlier Update calls fed in without a Final.
std::string CMD5Encrypt::Encrypt(const void* data, size_t length) {
  reset();
  Update(data, length);
  return Final();
}

void CMD5Encrypt::Update(const void* data, size_t length) {
  if (data == nullptr || length == 0) return;
  const uint8_t* input = static_cast<const uint8_t*>(data);
  // Bits to bytes, then the place within the block: after 70 bytes the count is 560 and the index
  // 6.
  size_t index = (count_[0] >> 3) & 0x3f;
  // The bit count is kept modulo 2^64, as the padding records it.
  const uint64_t bits = ((uint64_t{count_[1]} << 32) | count_[0]) + (uint64_t{length} << 3);
  count_[0] = static_cast<uint32_t>(bits);
  count_[1] = static_cast<uint32_t>(bits >> 32);

  const size_t room = 64 - index;
  size_t i = 0;
  // With index 6 and length 130, 58 bytes complete the buffered block, one block is read straight
  // from the input, and 8 bytes are left for the buffer. A full block is never left waiting.
  if (length >= room) {
    std::memcpy(buffer_ + index, input, room);
    Transform(buffer_);
    for (i = room; i + 64 <= length; i += 64) Transform(input + i);
    index = 0;
  }
  std::memcpy(buffer_ + index, input + i, length - i);
}

std::string CMD5Encrypt::Final() {
  uint8_t bitCount[8];
  // Saved before padding, because the Update calls below add their own bytes to count_.
  storeLe32(bitCount, count_[0]);
  storeLe32(bitCount + 4, count_[1]);
  static const uint8_t kPadding[64] = {0x80};
  const size_t index = (count_[0] >> 3) & 0x3f;
  // Leaves exactly 8 bytes of a block for the bit count, with at least one byte of padding: index
  // 3 pads 53 bytes, index 56 pads 64 and runs into another block.
  const size_t padLength = index < 56 ? 56 - index : 120 - index;
  Update(kPadding, padLength);
  Update(bitCount, 8);

  uint8_t digest[16];
  for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, state_[i]);
  reset();
  return hexText(digest, sizeof(digest));
}

void CMD5Encrypt::Transform(const uint8_t block[64]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) {
    // Each byte is widened first; promoted to int, a high byte shifted by 24 could reach the sign
    // bit.
    m[i] = uint32_t{block[4 * i]} | (uint32_t{block[4 * i + 1]} << 8) |
           (uint32_t{block[4 * i + 2]} << 16) | (uint32_t{block[4 * i + 3]} << 24);
  }
  uint32_t a = state_[0];
  uint32_t b = state_[1];
  uint32_t c = state_[2];
  uint32_t d = state_[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // The order matters: f takes in the old a before it is overwritten, and b is still the old
    // value when the rotated sum is added to it.
    f += a + kSine[i] + m[g];
    a = d;
    d = c;
    c = b;
    b += rotl(f, kShift[i]);
  }
  // Added to the previous state, not stored over it, so each block's result carries the blocks
  // before it.
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
}

}  // namespace WexUtils
}  // namespace TorvikServer
