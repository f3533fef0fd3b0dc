/*
 * Checks the SM4 block cipher against worked examples and against OpenSSL's ECB mode. Both
 * directions run through cryptBlock, so the key setup call decides whether an object enciphers or
 * deciphers.
 */
#include "../src/Sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "core/OpenSslReference.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

using wextest::fromHex;

// The example of GB/T 32907-2016: key and plain text are the same block.
const char kExampleKey[] = "0123456789abcdeffedcba9876543210";

TEST(Sm4Test, StandardExampleBothDirections) {
  const std::vector<uint8_t> key = fromHex(kExampleKey);
  Sm4 enc;
  Sm4 dec;
  enc.setEncryptKey(key.data());
  dec.setDecryptKey(key.data());
  uint8_t block[16];
  enc.cryptBlock(key.data(), block);
  EXPECT_EQ(fromHex("681edf34d206965e86b3e94f536e4246"), std::vector<uint8_t>(block, block + 16));
  // Input and output are the same buffer here, so cryptBlock must not write a byte it still has to
  // read.
  dec.cryptBlock(block, block);
  EXPECT_EQ(key, std::vector<uint8_t>(block, block + 16));
}

TEST(Sm4Test, StandardExampleEncipheredOneMillionTimes) {
  const std::vector<uint8_t> key = fromHex(kExampleKey);
  Sm4 enc;
  enc.setEncryptKey(key.data());
  std::vector<uint8_t> block = key;
  // The output of one step is the input of the next, so a single wrong bit on the way spoils the
  // final block.
  for (int i = 0; i < 1000000; ++i) enc.cryptBlock(block.data(), block.data());
  EXPECT_EQ(fromHex("595298c7c6fd271f0402f804c33d3f66"), block);
}

TEST(Sm4Test, MatchesOpenSslEcbForRandomKeysAndData) {
  std::mt19937 rng(32907);
  for (int trial = 0; trial < 16; ++trial) {
    std::vector<uint8_t> key(16);
    // 29 whole blocks, 464 bytes, so no padding is involved.
    std::vector<uint8_t> data(16 * 29);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Sm4 enc;
    Sm4 dec;
    enc.setEncryptKey(key.data());
    dec.setDecryptKey(key.data());
    std::vector<uint8_t> cipher(data.size());
    std::vector<uint8_t> back(data.size());
    // ECB treats blocks independently, so this loop must give the same bytes as one OpenSSL call
    // over all the data.
    for (size_t i = 0; i < data.size(); i += 16) {
      enc.cryptBlock(data.data() + i, cipher.data() + i);
      dec.cryptBlock(cipher.data() + i, back.data() + i);
    }
    EXPECT_EQ(wextest::evpEcb(EVP_sm4_ecb(), key, data, true), cipher);
    EXPECT_EQ(data, back);
  }
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
