/*
 * Checks the Aes block cipher against published vectors and against OpenSSL. Keys are set
 * separately for each direction, and then single 16-byte blocks are processed, with ECB built by a
 * loop in the test. Refused key sizes and work in place are covered too.
 */
#include "../src/Aes.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/OpenSslReference.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

using wextest::evpEcb;
using wextest::fromHex;

// One vector: key and cipher text in hex, and the round count that belongs to the key length. The
// count is the number of 32-bit key words plus 6, so 16 bytes give 4 + 6 = 10 rounds and 32 bytes
// give 14.
struct KnownAnswer {
  const char* key;
  const char* cipher;
  int rounds;
};

// The example vectors of FIPS-197 appendix C, all over the same plain text.
const KnownAnswer kFips197[] = {
    {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 12},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089", 14},
};

TEST(AesTest, Fips197ExampleVectorsBothDirections) {
  const std::vector<uint8_t> plain = fromHex("00112233445566778899aabbccddeeff");
  for (const auto& v : kFips197) {
    SCOPED_TRACE(v.key);
    const std::vector<uint8_t> key = fromHex(v.key);
    const std::vector<uint8_t> expected = fromHex(v.cipher);

    Aes enc;
    ASSERT_TRUE(enc.setEncryptKey(key.data(), key.size()));
    EXPECT_EQ(v.rounds, enc.rounds());
    uint8_t block[16];
    enc.encryptBlock(plain.data(), block);
    EXPECT_EQ(expected, std::vector<uint8_t>(block, block + 16));

    Aes dec;
    ASSERT_TRUE(dec.setDecryptKey(key.data(), key.size()));
    // Decipher the published cipher text and not the block made above, so an error in one
    // direction cannot hide one in the other.
    dec.decryptBlock(expected.data(), block);
    EXPECT_EQ(plain, std::vector<uint8_t>(block, block + 16));
  }
}

TEST(AesTest, Fips197Aes128ExampleWorksInPlace) {
  const std::vector<uint8_t> key = fromHex(kFips197[0].key);
  std::vector<uint8_t> block = fromHex("00112233445566778899aabbccddeeff");
  Aes enc;
  Aes dec;
  ASSERT_TRUE(enc.setEncryptKey(key.data(), key.size()));
  ASSERT_TRUE(dec.setDecryptKey(key.data(), key.size()));
  // Source and destination are the same buffer, so the cipher must have taken in the whole block
  // before it writes any of it.
  enc.encryptBlock(block.data(), block.data());
  EXPECT_EQ(fromHex(kFips197[0].cipher), block);
  dec.decryptBlock(block.data(), block.data());
  EXPECT_EQ(fromHex("00112233445566778899aabbccddeeff"), block);
}

TEST(AesTest, RejectsKeySizesOtherThan16_24_32) {
  // As large as the biggest size tried, so even a wrongly accepted size would read within the
  // array.
  const uint8_t key[64] = {};
  for (size_t size : {0u, 1u, 8u, 15u, 17u, 20u, 23u, 25u, 31u, 33u, 64u}) {
    Aes aes;
    EXPECT_FALSE(aes.setEncryptKey(key, size)) << size;
    EXPECT_FALSE(aes.setDecryptKey(key, size)) << size;
    // Refused keys must leave the object without a schedule, which shows as zero rounds.
    EXPECT_EQ(0, aes.rounds());
  }
  Aes aes;
  EXPECT_FALSE(aes.setEncryptKey(nullptr, 16));
}

TEST(AesTest, MatchesOpenSslEcbForRandomKeysAndData) {
  // The fixed seed and the standard's definition of mt19937 give the same keys and data on each
  // run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  const struct {
    size_t keyBytes;
    const EVP_CIPHER* type;
  } kinds[] = {{16, EVP_aes_128_ecb()}, {24, EVP_aes_192_ecb()}, {32, EVP_aes_256_ecb()}};
  for (const auto& kind : kinds) {
    for (int trial = 0; trial < 8; ++trial) {
      std::vector<uint8_t> key(kind.keyBytes);
      std::vector<uint8_t> data(16 * 37);
      for (auto& b : key) b = static_cast<uint8_t>(rng());
      for (auto& b : data) b = static_cast<uint8_t>(rng());

      Aes enc;
      Aes dec;
      ASSERT_TRUE(enc.setEncryptKey(key.data(), key.size()));
      ASSERT_TRUE(dec.setDecryptKey(key.data(), key.size()));
      std::vector<uint8_t> cipher(data.size());
      std::vector<uint8_t> back(data.size());
      // ECB treats blocks independently, so 37 single-block calls must equal one OpenSSL call over
      // all 592 bytes.
      for (size_t i = 0; i < data.size(); i += 16) {
        enc.encryptBlock(data.data() + i, cipher.data() + i);
        dec.decryptBlock(cipher.data() + i, back.data() + i);
      }
      // The round trip alone would also pass if both directions shared the same mistake; the
      // comparison with OpenSSL rules that out.
      EXPECT_EQ(evpEcb(kind.type, key, data, true), cipher) << kind.keyBytes;
      EXPECT_EQ(data, back) << kind.keyBytes;
    }
  }
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
