/*
 * Tests the MD5, SHA-1 and SHA-256 methods of Utils against known lower-case hex digests and
 * against OpenSSL. The MD5 methods replace the string passed to them, whereas the SHA methods
 * return the digest, so two small wrappers give the MD5 ones the same shape.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/OpenSslReference.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

Utils& utils() { return Utils::instance(); }

using wextest::opensslMd5;

// Takes a copy, since MD5Encrypt overwrites its argument with the digest.
std::string md5Of(std::string text) {
  utils().MD5Encrypt(text);
  return text;
}

std::string md5UnicodeOf(std::string text) {
  utils().MD5UnicodeEncrypt(text);
  return text;
}

TEST(DigestTest, KnownDigestsInLowerCaseHex) {
  const struct {
    std::string text;
    const char* md5;
    const char* sha1;
    const char* sha256;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.md5, md5Of(c.text));
    EXPECT_EQ(c.sha1, utils().SHA1Encrypt(c.text));
    EXPECT_EQ(c.sha256, utils().SHA256Encrypt(c.text));
  }
}

TEST(DigestTest, EmbeddedZeroBytesAreDigested) {
  // The explicit length keeps the zero byte and the "b"; without it the string would end after
  // "a".
  const std::string withZero("a\0b", 3);
  EXPECT_EQ(opensslMd5(withZero), md5Of(withZero));
  EXPECT_NE(md5Of("a"), md5Of(withZero));
  EXPECT_NE(utils().SHA1Encrypt("a"), utils().SHA1Encrypt(withZero));
  EXPECT_NE(utils().SHA256Encrypt("a"), utils().SHA256Encrypt(withZero));
}

// Each byte is digested as two, low byte first. The second is 0x00 up to 0x7f and 0xff from 0x80
// on, so 0xe4 becomes e4 ff.
TEST(DigestTest, UnicodeMd5WidensEachByteWithSignExtension) {
  // In "\0001" the octal escape ends after three digits, giving a zero byte and then the character
  // "1".
  const struct {
    std::string text;
    std::string widened;  // the bytes actually digested
  } cases[] = {
      {"", ""},
      {"abc", std::string("a\0b\0c\0", 6)},
      {"Admin@123", std::string("A\0d\0m\0i\0n\0@\0001\0002\0003\0", 18)},
      {"\x7f\x80\xff", std::string("\x7f\x00\x80\xff\xff\xff", 6)},
      {"\xe4\xb8\xad", std::string("\xe4\xff\xb8\xff\xad\xff", 6)},
      {std::string("\0", 1), std::string("\0\0", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(opensslMd5(c.widened), md5UnicodeOf(c.text));
  }
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
