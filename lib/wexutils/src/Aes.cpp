/*
 * Builds the AES tables at compile time from arithmetic in GF(2^8), expands a key into round keys
 * and runs single blocks through them. The S-box and gmul give the Te and Td tables, which merge
 * substitution and column mixing into one lookup per byte. setEncryptKey or setDecryptKey must
 * succeed before the matching block method is called. Both fill the same roundKeys_, in different
 * forms, so an object serves one direction at a time.
 */
#include "Aes.h"

#include <array>

#include "BigEndian.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

using Table = std::array<uint32_t, 256>;
using ByteTable = std::array<uint8_t, 256>;

// Multiplies by x in the AES field; a bit shifted out of the top is folded back with 0x1b. 0x57
// gives 0xae, and 0xae gives 0x15c ^ 0x1b, which the cast cuts to 0x47.
constexpr uint8_t xtime(uint8_t b) {
  return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t product = 0;
  while (b != 0) {
    if (b & 1) product ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return product;
}

constexpr uint8_t rotl8(uint8_t x, int n) {
  return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

// n must be 1 to 31: with 0 the left shift would be by 32, which is undefined, so the table makers
// test for rotation 0 themselves.
constexpr uint32_t ror32(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// The S-box is derived rather than typed in: walking the field with the
// generator 3 and its inverse gives every multiplicative inverse, to which the
// affine map is applied. The known-answer tests pin the result.
constexpr ByteTable makeSbox() {
  ByteTable box{};
  uint8_t p = 1;
  uint8_t q = 1;
  // p is multiplied by 3 and q divided by 3 in step, so q stays the inverse of p. The first pass
  // gives p = 3, q = 0xf6 and box[3] = 0x7b. After 255 passes p is back at 1 and every index but 0
  // is filled.
  do {
    p = static_cast<uint8_t>(p ^ xtime(p));
    q = static_cast<uint8_t>(q ^ (q << 1));
    q = static_cast<uint8_t>(q ^ (q << 2));
    q = static_cast<uint8_t>(q ^ (q << 4));
    if (q & 0x80) q ^= 0x09;
    const uint8_t affine =
        static_cast<uint8_t>(q ^ rotl8(q, 1) ^ rotl8(q, 2) ^ rotl8(q, 3) ^ rotl8(q, 4));
    box[p] = static_cast<uint8_t>(affine ^ 0x63);
  } while (p != 1);
  box[0] = 0x63;
  return box;
}

constexpr ByteTable makeInverse(const ByteTable& box) {
  ByteTable inverse{};
  for (int i = 0; i < 256; ++i) inverse[box[i]] = static_cast<uint8_t>(i);
  return inverse;
}

constexpr ByteTable kSbox = makeSbox();
constexpr ByteTable kInvSbox = makeInverse(kSbox);

// Column words hold their first byte in the most significant position, so a
// block is read and written big-endian.
constexpr Table makeTe(int rotation) {
  Table t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kSbox[i];
    // One column of MixColumns applied to s. For i = 0, s is 0x63, so the word is 0xc66363a5; kTe1
    // holds it rotated by 8 bits, 0xa5c66363.
    const uint32_t w = (uint32_t{gmul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) |
                       uint32_t{gmul(s, 3)};
    t[i] = rotation == 0 ? w : ror32(w, rotation);
  }
  return t;
}

constexpr Table makeTd(int rotation) {
  Table t{};
  for (int i = 0; i < 256; ++i) {
    const uint8_t s = kInvSbox[i];
    const uint32_t w = (uint32_t{gmul(s, 14)} << 24) | (uint32_t{gmul(s, 9)} << 16) |
                       (uint32_t{gmul(s, 13)} << 8) | uint32_t{gmul(s, 11)};
    t[i] = rotation == 0 ? w : ror32(w, rotation);
  }
  return t;
}

constexpr Table kTe0 = makeTe(0);
constexpr Table kTe1 = makeTe(8);
constexpr Table kTe2 = makeTe(16);
constexpr Table kTe3 = makeTe(24);
constexpr Table kTd0 = makeTd(0);
constexpr Table kTd1 = makeTd(8);
constexpr Table kTd2 = makeTd(16);
constexpr Table kTd3 = makeTd(24);

inline uint32_t subWord(uint32_t w) {
  return (uint32_t{kSbox[w >> 24]} << 24) | (uint32_t{kSbox[(w >> 16) & 0xff]} << 16) |
         (uint32_t{kSbox[(w >> 8) & 0xff]} << 8) | uint32_t{kSbox[w & 0xff]};
}

inline uint8_t b0(uint32_t w) { return static_cast<uint8_t>(w >> 24); }
inline uint8_t b1(uint32_t w) { return static_cast<uint8_t>(w >> 16); }
inline uint8_t b2(uint32_t w) { return static_cast<uint8_t>(w >> 8); }
inline uint8_t b3(uint32_t w) { return static_cast<uint8_t>(w); }

}  // namespace

Aes::~Aes() {
  // Round keys are key material; do not leave them on a reused stack.
  volatile uint32_t* keys = roundKeys_;
  for (size_t i = 0; i < sizeof(roundKeys_) / sizeof(roundKeys_[0]); ++i) keys[i] = 0;
}

bool Aes::setEncryptKey(const uint8_t* key, size_t keyBytes) {
  // Cleared first, so a rejected key also invalidates any earlier schedule.
  rounds_ = 0;
  if (key == nullptr || (keyBytes != 16 && keyBytes != 24 && keyBytes != 32)) return false;
  // Sizes in words: 16 bytes give nk 4, 10 rounds and 44 words; 24 give 6, 12 and 52; 32 give 8,
  // 14 and 60, which fills roundKeys_ exactly.
  const int nk = static_cast<int>(keyBytes / 4);
  const int nr = nk + 6;
  const int total = 4 * (nr + 1);
  for (int i = 0; i < nk; ++i) roundKeys_[i] = load32(key + 4 * i);
  uint8_t rcon = 0x01;
  for (int i = nk; i < total; ++i) {
    uint32_t temp = roundKeys_[i - 1];
    if (i % nk == 0) {
      temp = subWord((temp << 8) | (temp >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      // Reached with 32-byte keys alone, halfway through each group of eight words.
      temp = subWord(temp);
    }
    roundKeys_[i] = roundKeys_[i - nk] ^ temp;
  }
  rounds_ = nr;
  return true;
}

bool Aes::setDecryptKey(const uint8_t* key, size_t keyBytes) {
  if (!setEncryptKey(key, keyBytes)) return false;
  const int nr = rounds_;
  // Round keys in reverse order...
  for (int i = 0, j = 4 * nr; i < j; i += 4, j -= 4) {
    // Words keep their order within a group of four. With 10 rounds, words 0-3 swap with 40-43 and
    // so on, and the middle group at 20 stays put.
    for (int k = 0; k < 4; ++k) {
      const uint32_t t = roundKeys_[i + k];
      roundKeys_[i + k] = roundKeys_[j + k];
      roundKeys_[j + k] = t;
    }
  }
  // ...and InvMixColumns on the inner ones, which lets the inverse rounds
  // share the order of operations of the forward rounds.
  for (int i = 4; i < 4 * nr; ++i) {
    const uint32_t w = roundKeys_[i];
    // The Td tables start with the inverse S-box, so passing through kSbox first cancels it and
    // leaves the pure InvMixColumns. The first and last groups are left out since they belong to
    // steps without column mixing.
    roundKeys_[i] = kTd0[kSbox[b0(w)]] ^ kTd1[kSbox[b1(w)]] ^ kTd2[kSbox[b2(w)]] ^
                    kTd3[kSbox[b3(w)]];
  }
  return true;
}

void Aes::encryptBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* rk = roundKeys_;
  // All sixteen bytes are loaded before anything is stored, which is what permits in and out to be
  // the same buffer.
  uint32_t s0 = load32(in) ^ rk[0];
  uint32_t s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2];
  uint32_t s3 = load32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    // Taking successive bytes from s0, s1, s2, s3 performs ShiftRows. The t values are needed
    // because each new column reads all four old ones.
    const uint32_t t0 = kTe0[b0(s0)] ^ kTe1[b1(s1)] ^ kTe2[b2(s2)] ^ kTe3[b3(s3)] ^ rk[0];
    const uint32_t t1 = kTe0[b0(s1)] ^ kTe1[b1(s2)] ^ kTe2[b2(s3)] ^ kTe3[b3(s0)] ^ rk[1];
    const uint32_t t2 = kTe0[b0(s2)] ^ kTe1[b1(s3)] ^ kTe2[b2(s0)] ^ kTe3[b3(s1)] ^ rk[2];
    const uint32_t t3 = kTe0[b0(s3)] ^ kTe1[b1(s0)] ^ kTe2[b2(s1)] ^ kTe3[b3(s2)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t{kSbox[b0(a)]} << 24) | (uint32_t{kSbox[b1(b)]} << 16) |
            (uint32_t{kSbox[b2(c)]} << 8) | uint32_t{kSbox[b3(d)]}) ^
           k;
  };
  store32(out, last(s0, s1, s2, s3, rk[0]));
  store32(out + 4, last(s1, s2, s3, s0, rk[1]));
  store32(out + 8, last(s2, s3, s0, s1, rk[2]));
  store32(out + 12, last(s3, s0, s1, s2, rk[3]));
}

void Aes::decryptBlock(const uint8_t* in, uint8_t* out) const {
  const uint32_t* rk = roundKeys_;
  uint32_t s0 = load32(in) ^ rk[0];
  uint32_t s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2];
  uint32_t s3 = load32(in + 12) ^ rk[3];
  for (int r = 1; r < rounds_; ++r) {
    rk += 4;
    // The columns step backwards here (s0, s3, s2, s1), which undoes ShiftRows.
    const uint32_t t0 = kTd0[b0(s0)] ^ kTd1[b1(s3)] ^ kTd2[b2(s2)] ^ kTd3[b3(s1)] ^ rk[0];
    const uint32_t t1 = kTd0[b0(s1)] ^ kTd1[b1(s0)] ^ kTd2[b2(s3)] ^ kTd3[b3(s2)] ^ rk[1];
    const uint32_t t2 = kTd0[b0(s2)] ^ kTd1[b1(s1)] ^ kTd2[b2(s0)] ^ kTd3[b3(s3)] ^ rk[2];
    const uint32_t t3 = kTd0[b0(s3)] ^ kTd1[b1(s2)] ^ kTd2[b2(s1)] ^ kTd3[b3(s0)] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return ((uint32_t{kInvSbox[b0(a)]} << 24) | (uint32_t{kInvSbox[b1(b)]} << 16) |
            (uint32_t{kInvSbox[b2(c)]} << 8) | uint32_t{kInvSbox[b3(d)]}) ^
           k;
  };
  store32(out, last(s0, s3, s2, s1, rk[0]));
  store32(out + 4, last(s1, s0, s3, s2, rk[1]));
  store32(out + 8, last(s2, s1, s0, s3, rk[2]));
  store32(out + 12, last(s3, s2, s1, s0, rk[3]));
}

}  // namespace WexUtils
}  // namespace TorvikServer
