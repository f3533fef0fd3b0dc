#include "../src/Sm4.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexUtils {
namespace {

std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> evpSm4Ecb(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0;
  int n2 = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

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
  dec.cryptBlock(block, block);
  EXPECT_EQ(key, std::vector<uint8_t>(block, block + 16));
}

TEST(Sm4Test, StandardExampleEncipheredOneMillionTimes) {
  const std::vector<uint8_t> key = fromHex(kExampleKey);
  Sm4 enc;
  enc.setEncryptKey(key.data());
  std::vector<uint8_t> block = key;
  for (int i = 0; i < 1000000; ++i) enc.cryptBlock(block.data(), block.data());
  EXPECT_EQ(fromHex("595298c7c6fd271f0402f804c33d3f66"), block);
}

TEST(Sm4Test, MatchesOpenSslEcbForRandomKeysAndData) {
  std::mt19937 rng(32907);
  for (int trial = 0; trial < 16; ++trial) {
    std::vector<uint8_t> key(16);
    std::vector<uint8_t> data(16 * 29);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    Sm4 enc;
    Sm4 dec;
    enc.setEncryptKey(key.data());
    dec.setDecryptKey(key.data());
    std::vector<uint8_t> cipher(data.size());
    std::vector<uint8_t> back(data.size());
    for (size_t i = 0; i < data.size(); i += 16) {
      enc.cryptBlock(data.data() + i, cipher.data() + i);
      dec.cryptBlock(cipher.data() + i, back.data() + i);
    }
    EXPECT_EQ(evpSm4Ecb(key, data), cipher);
    EXPECT_EQ(data, back);
  }
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
