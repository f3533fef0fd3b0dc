/*
 * Holds RC4 to known results, checks which Base64 texts decode and which are refused, and puts
 * both together with a zero byte inside. Refused input must give empty output as well as a false
 * flag. The last test encodes its own Base64, so it needs nothing but the functions under test.
 */
#include "wexxdtp/XdtpCipher.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace TorvikServer::WexNetIO4;

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(XdtpCipher, Rc4PublishedVectorsAndTheEmptyKey) {
  struct Row {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Row rows[] = {
      {"Key", "Plaintext", "BBF316E8D940AF0AD3"},
      {"Wiki", "pedia", "1021BF0420"},
      {"Secret", "Attack at dawn", "459448701A190F4FA514250A38D4"},
  };
  for (const Row& r : rows) {
    std::string bytes = r.plain;
    EXPECT_TRUE(rc4Crypt(bytes, r.key));
    EXPECT_EQ(r.cipher, hex(bytes)) << r.key;
    // RC4 XORs with a key stream that depends only on the key, so a second run restores the text.
    EXPECT_TRUE(rc4Crypt(bytes, r.key));
    EXPECT_EQ(r.plain, bytes) << "RC4 undoes itself";
  }
  std::string untouched = "abc";
  EXPECT_FALSE(rc4Crypt(untouched, ""));
  EXPECT_EQ("abc", untouched);
}

TEST(XdtpCipher, Base64TakesWholeGroupsOfFour) {
  struct Row {
    const char* text;
    const char* bytes;
    bool valid;
  };
  const Row rows[] = {
      {"TWFu", "Man", true},
      {"TWE=", "Ma", true},
      {"TQ==", "M", true},
      {"TWFuTQ", "Man", true},  // the part after the last whole group is ignored
      {"", "", true},
      {"TW!u", "", false},
      {"TWFu\n", "", false},
  };
  for (const Row& r : rows) {
    // Starts as the opposite of what is expected, so a call that never wrote the flag would fail.
    bool valid = !r.valid;
    EXPECT_EQ(r.bytes, base64Decode(r.text, &valid)) << r.text;
    EXPECT_EQ(r.valid, valid) << r.text;
  }
}

TEST(XdtpCipher, DecodeAndDecipherStopsAtTheFirstZeroByte) {
  // The zero is enciphered along with the rest, so it can only be found after deciphering.
  std::string bytes = std::string("key") + '\0' + "rest";
  rc4Crypt(bytes, "pw");
  // Base64 of the enciphered bytes, written out by hand-free means.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    // Missing bytes count as zero for the bits and turn into padding below: 8 bytes give groups of
    // 3, 3 and 2, so the text ends in one =.
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    text.push_back(alphabet[a >> 2]);
    text.push_back(alphabet[((a & 3) << 4) | (b >> 4)]);
    text.push_back(i + 1 < bytes.size() ? alphabet[((b & 15) << 2) | (c >> 6)] : '=');
    text.push_back(i + 2 < bytes.size() ? alphabet[c & 63] : '=');
  }
  bool valid = false;
  EXPECT_EQ("key", decodeAndDecipher(text, "pw", &valid));
  EXPECT_TRUE(valid);
}

}  // namespace
