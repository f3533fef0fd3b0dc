#include "srvcom/SettingsCipher.h"

#include <openssl/evp.h>

#include <random>

#include <gtest/gtest.h>

#include "core/OpenSslReference.h"

using namespace TorvikServer::WexSrvCom;

namespace {

std::u16string u16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// An AES message as the library reads it: the 16 key bytes, then Base64 of
// the AES-128-ECB cipher text of the plain bytes filled with zero bytes.
std::string aesMessage(const std::string& key, const std::string& plain,
                       const std::string& breakEvery = "") {
  std::vector<uint8_t> data(plain.begin(), plain.end());
  data.resize((data.size() + 15) / 16 * 16, 0);
  const std::vector<uint8_t> cipher =
      wextest::evpEcb(EVP_aes_128_ecb(), std::vector<uint8_t>(key.begin(), key.end()), data, true);
  std::string b64(4 * ((cipher.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&b64[0]), cipher.data(),
                                static_cast<int>(cipher.size()));
  b64.resize(static_cast<std::size_t>(n));
  if (!breakEvery.empty()) {
    std::string spaced;
    for (std::size_t i = 0; i < b64.size(); ++i) {
      if (i != 0 && i % 8 == 0) spaced += breakEvery;
      spaced += b64[i];
    }
    b64 = spaced;
  }
  return key + b64;
}

TEST(SettingsCipher, OneBlockWorkedByHand) {
  // "abcdefgh" is 61 62 63 64 65 66 67 68; rotated left by one digit:
  // 1626364656667686.
  const Subkeys k = MakeSubkeys(u"abcdefgh");
  EXPECT_EQ("1626", k.s1);
  EXPECT_EQ("3646", k.s2);
  EXPECT_EQ("5666", k.s3);
  EXPECT_EQ("7686", k.s4);
  // "a" filled to "a000" is 61 30 30 30: L 6130, R 3030. First round:
  // L = 6130 ^ (3030 + 1626 = 4656) = 2766; R = 3030 ^ (2766 + 3646 = 5dac) = 6d9c.
  std::string l = "6130", r = "3030";
  MixRound(l, r, k.s1, k.s2);
  EXPECT_EQ("2766", l);
  EXPECT_EQ("6d9c", r);
  SwapRotate(l, r);
  EXPECT_EQ("9c6d", l);
  EXPECT_EQ("6627", r);
  // Two more exchanges and three more rounds end at L 10d0, R 71e1; the
  // output is R then L, then the length "01".
  EXPECT_EQ("71e110d0", CipherHexBlocks("61303030", u"abcdefgh"));
  EXPECT_EQ(u"71e110d001", EncryptDbPassword(u"a", u"abcdefgh"));
  std::u16string text = u"71e110d001";
  ASSERT_TRUE(DecryptDbPassword(text, u"abcdefgh"));
  EXPECT_EQ(u"a", text);
}

TEST(SettingsCipher, HexArithmeticDropsTheLastCarry) {
  EXPECT_EQ("0000", HexAdd("ffff", "0001"));
  EXPECT_EQ("1000", HexAdd("0fff", "0001"));
  EXPECT_EQ("00ff", HexAdd("00fe", "1"));
  EXPECT_EQ("f0f0", HexXor("ffff", "0f0f"));
  EXPECT_EQ("5a", HexXor("5a", ""));
  EXPECT_EQ(255, HexPairValue(u'F', u'f'));
  EXPECT_EQ(0x3c, HexPairValue(u'3', u'C'));
}

TEST(SettingsCipher, KeysAreRepeatedOrCutToEightCharacters) {
  const Subkeys shortKey = MakeSubkeys(u"ab");
  const Subkeys repeated = MakeSubkeys(u"abababab");
  EXPECT_EQ(shortKey.s1 + shortKey.s2 + shortKey.s3 + shortKey.s4,
            repeated.s1 + repeated.s2 + repeated.s3 + repeated.s4);
  EXPECT_EQ(EncryptDbPassword(u"secret", u"abcdefgh"), EncryptDbPassword(u"secret", u"abcdefghXYZ"));
  EXPECT_NE(EncryptDbPassword(u"secret", u"abcdefgh"), EncryptDbPassword(u"secret", u"abcdefgi"));
}

TEST(SettingsCipher, EveryPasswordUpTo99CharactersComesBack) {
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> passwordChar(0x01, 0xFF);
  std::uniform_int_distribution<int> keyChar(0x10, 0xFF);
  for (std::size_t keyLength : {1u, 3u, 8u, 12u}) {
    std::u16string key;
    for (std::size_t i = 0; i < keyLength; ++i) key += static_cast<char16_t>(keyChar(rng));
    for (std::size_t n = 1; n <= 99; ++n) {
      std::u16string password;
      for (std::size_t i = 0; i < n; ++i) password += static_cast<char16_t>(passwordChar(rng));
      const std::u16string cipher = EncryptDbPassword(password, key);
      ASSERT_EQ(((n + 3) / 4) * 8 + 2, cipher.size()) << n;
      ASSERT_EQ(n < 10 ? u"0" + u16(std::to_string(n)) : u16(std::to_string(n)),
                cipher.substr(cipher.size() - 2));
      std::u16string text = cipher;
      ASSERT_TRUE(DecryptDbPassword(text, key)) << n;
      ASSERT_EQ(password, text) << "length " << n << ", key length " << keyLength;
      // Upper-case digits read the same.
      std::u16string upper = cipher;
      for (char16_t& c : upper)
        if (c >= u'a' && c <= u'f') c = static_cast<char16_t>(c - u'a' + u'A');
      ASSERT_TRUE(DecryptDbPassword(upper, key));
      ASSERT_EQ(password, upper);
    }
  }
  // Five characters: sixteen digits and "05".
  EXPECT_EQ(18u, EncryptDbPassword(u"abcde", u"k").size());
  // A hundred: a three-digit length, of which only "00" is read back.
  std::u16string hundred = EncryptDbPassword(std::u16string(100, u'x'), u"key");
  EXPECT_EQ(u"100", hundred.substr(hundred.size() - 3));
  EXPECT_FALSE(DecryptDbPassword(hundred, u"key"));
}

TEST(SettingsCipher, WhatAFailedDecipheringLeaves) {
  struct Case {
    std::u16string text;
    std::u16string left;
  };
  const Case cases[] = {
      {u"71e110d000", u"71e110d0"},     // a count of 0
      {u"71e110d0-1", u"71e110d0"},     // negative
      {u"71e110d0xy", u"71e110d0"},     // no digits
      {u"1234567" u"05", u"1234567"},   // fewer than eight hex digits
      {u"ab", u""},                     // nothing but the count
      {u"7", u""},
      {u"ABCDEFGZ05", u"abcdefgz"},     // not hex: lower-cased and left
      {u"71e110d099", u""},             // more characters than digits
      {u"71e110d0 5", u""},             // a leading blank is allowed
  };
  for (const auto& c : cases) {
    std::u16string text = c.text;
    EXPECT_FALSE(DecryptDbPassword(text, u"abcdefgh"));
    EXPECT_EQ(c.left, text);
  }
  // A wrong key is not noticed: it gives other characters.
  std::u16string wrong = EncryptDbPassword(u"password", u"right key");
  ASSERT_TRUE(DecryptDbPassword(wrong, u"wrong key"));
  EXPECT_NE(u"password", wrong);
}

TEST(AesMessage, DeciphersWhatOpenSslEnciphered) {
  const std::string key = "0123456789abcdef";
  std::u16string text;
  ASSERT_TRUE(DecipherAesMessage(aesMessage(key, "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C"), text));
  EXPECT_EQ(u"h\u00E9llo \u4E16\u754C", text);

  // Sixteen bytes without a zero are kept whole; a zero ends its block.
  const std::string blocks = std::string("0123456789ABCDEF") + std::string("abc\0def", 7) +
                             std::string(9, 'x') + "tail";
  ASSERT_TRUE(DecipherAesMessage(aesMessage(key, blocks), text));
  EXPECT_EQ(u"0123456789ABCDEFabctail", text);

  // Blanks and line breaks in the Base64 text change nothing.
  ASSERT_TRUE(DecipherAesMessage(aesMessage(key, "spaced out", " \r\n"), text));
  EXPECT_EQ(u"spaced out", text);

  // A wrong key gives other text, not a failure.
  std::string other = aesMessage(key, "secret message");
  other[0] = 'X';
  ASSERT_TRUE(DecipherAesMessage(other, text));
  EXPECT_NE(u"secret message", text);
}

TEST(AesMessage, ShortOrBrokenMessages) {
  const std::string key = "0123456789abcdef";
  std::u16string text = u"untouched";
  EXPECT_FALSE(DecipherAesMessage(key, text));
  EXPECT_FALSE(DecipherAesMessage(key + "Q", text)) << "17 bytes";
  EXPECT_FALSE(DecipherAesMessage(key + "QQ", text)) << "not whole Base64";
  EXPECT_FALSE(DecipherAesMessage(key + "QU*=", text));
  EXPECT_EQ(u"untouched", text);
  // Valid Base64 of fewer than 16 bytes: no whole block, an empty text.
  ASSERT_TRUE(DecipherAesMessage(key + "QUJD", text));
  EXPECT_EQ(u"", text);

  std::string plain;
  EXPECT_EQ(-1, AesEcbDecryptText("0123456789abcdef", "", 128, plain));
  EXPECT_EQ(-1, AesEcbDecryptText("", key, 128, plain));
  EXPECT_EQ(0, AesEcbDecryptText("short", key, 128, plain));
}

TEST(Utf16Md5, DigestsTheUtf16Bytes) {
  EXPECT_EQ(u16(wextest::opensslMd5(std::string("a\0b\0c\0", 6))), Utf16Md5(u"abc"));
  EXPECT_EQ(u"ce1473cf80c6b3fda8e3dfc006adc315", Utf16Md5(u"abc"));
  EXPECT_NE(u16(wextest::opensslMd5("abc")), Utf16Md5(u"abc"));
  EXPECT_EQ(u16(wextest::opensslMd5(std::string("\x2D\x4E", 2))), Utf16Md5(u"\u4E2D"));
}

TEST(Utf8ToUtf16, OneUnitPerSequence) {
  struct Case {
    std::string bytes;
    std::u16string text;
  };
  const Case cases[] = {
      {"abc", u"abc"},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE4\xB8\xAD", u"\u4E2D"},
      {"\xF0\x9F\x98\x80", u"\uF600"},         // U+1F600: its low 16 bits
      {"a\xE4\xB8", u"a"},                     // a sequence cut by the end
      {"a\xF0\x9F\x98", u"a"},
      {"\x80\x80\x81\x82\x83", u"\u1083"},     // a stray byte takes five
      {std::string("x\0y", 3), std::u16string(u"x\0y", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, Utf8ToUtf16(c.bytes));
}

}  // namespace
