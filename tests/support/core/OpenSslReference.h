// OpenSSL's digests and ciphers as the reference that the utilities
// library's own MD5, AES and SM4 are checked against. For test files only:
// a failing OpenSSL call is a failed expectation of the calling test.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/Hex.h"

namespace wextest {

// Lower-case hex MD5 of the bytes.
inline std::string opensslMd5(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr);
  return toHex(digest, length);
}

// ECB without padding; data must be a whole number of blocks and the key of
// the cipher's own length.
inline std::vector<uint8_t> evpEcb(const EVP_CIPHER* type, const std::vector<uint8_t>& key,
                                   const std::vector<uint8_t>& data, bool encrypt) {
  std::vector<uint8_t> out(data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0;
  int n2 = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex(ctx, type, nullptr, key.data(), nullptr, encrypt ? 1 : 0));
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size())));
  EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n1, &n2));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace wextest
