/*
 * Checks an MD5 digest object against published digests and against OpenSSL. Messages go in whole
 * through Encrypt, or in pieces through Update and then Final, and the result is compared as
 * lowercase hex text. Several tests reuse one object for many messages, so they also fail when
 * state from one message reaches the next.
 */
#include "wexutils/MD5Encrypt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "core/OpenSslReference.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

using wextest::opensslMd5;

TEST(MD5EncryptTest, Rfc1321TestSuite) {
  const struct {
    const char* message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  CMD5Encrypt md5;
  for (const auto& c : cases) {
    const std::string message = c.message;
    EXPECT_EQ(c.digest, md5.Encrypt(message.data(), message.size())) << '"' << message << '"';
  }
}

// Lengths around the padding boundaries (55/56 bytes leave room for the bit
// count or not; 64 fills a block exactly) are where MD5 code goes wrong.
TEST(MD5EncryptTest, MatchesOpenSslAtPaddingBoundaries) {
  std::mt19937 rng(1321);
  CMD5Encrypt md5;
  // The padding adds one 0x80 byte and an 8-byte count: 55 + 9 = 64 fills one block, 56 + 9 = 65
  // needs a second. 119 and 120 repeat this one block later.
  for (size_t length : {1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u,
                        100000u}) {
    std::string data(length, '\0');
    for (auto& ch : data) ch = static_cast<char>(rng());
    EXPECT_EQ(opensslMd5(data), md5.Encrypt(data.data(), data.size())) << length;
  }
}

TEST(MD5EncryptTest, UpdateInPiecesEqualsOneBlock) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
  const std::string expected = opensslMd5(data);
  for (size_t piece : {1u, 3u, 63u, 64u, 65u, 333u}) {
    CMD5Encrypt md5;
    for (size_t offset = 0; offset < data.size(); offset += piece) {
      // The last piece may be short: with pieces of 333 the fourth starts at offset 999 and holds
      // one byte.
      md5.Update(data.data() + offset, std::min(piece, data.size() - offset));
    }
    EXPECT_EQ(expected, md5.Final()) << piece;
  }
}

TEST(MD5EncryptTest, FinalAndEncryptStartAFreshMessage) {
  CMD5Encrypt md5;
  md5.Update("abc", 3);
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", md5.Final());
  // Nothing was added since the last Final, so this is the digest of the empty message.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5.Final());

  md5.Update("left over", 9);
  // Encrypt must drop the nine bytes still waiting from Update.
  EXPECT_EQ("0cc175b9c0f1b6a831c399e269772661", md5.Encrypt("a", 1));

  md5.Update(nullptr, 5);  // nothing to add
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5.Final());
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
