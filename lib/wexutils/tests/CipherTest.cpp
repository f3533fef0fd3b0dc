/*
 * Checks the facade's AES and SM4 functions in ECB mode and the text cipher built on AES and
 * Base64. Expected cipher texts come from OpenSSL without padding, on input that the helpers fill
 * with zero bytes. The tests pin down how the forms differ: the AES string form appends to out and
 * cuts at a zero byte, while the AES memory form and SM4 keep whole blocks. They also fix return
 * values, key length handling, and what out holds after a failure.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "core/OpenSslReference.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {
namespace {

Utils& utils() { return Utils::instance(); }

// Reference ECB without padding; data must be a multiple of 16 bytes. The
// key is cut or zero-filled to the cipher's key length.
std::string evpEcb(const EVP_CIPHER* type, std::string key, const std::string& data,
                   bool encrypt = true) {
  // So the 32 characters of kKey can serve all three AES sizes; AES-128 uses the first 16.
  key.resize(static_cast<size_t>(EVP_CIPHER_get_key_length(type)), '\0');
  const std::vector<uint8_t> out =
      wextest::evpEcb(type, std::vector<uint8_t>(key.begin(), key.end()),
                      std::vector<uint8_t>(data.begin(), data.end()), encrypt);
  return std::string(out.begin(), out.end());
}

// Fills up to the next multiple of 16 and leaves full blocks alone: 17 bytes become (1 + 1) * 16 =
// 32, while 16 and 0 stay as they are. Unlike PKCS#7, no block is added to a full one.
std::string zeroFilled(std::string text) {
  if (text.size() % 16 != 0) text.resize((text.size() / 16 + 1) * 16, '\0');
  return text;
}

// Repeats 26 letters from first on, so the text has no zero byte and neighbouring blocks differ,
// which makes swapped or repeated blocks visible.
std::string textOf(size_t length, char first = 'a') {
  std::string text(length, '\0');
  for (size_t i = 0; i < length; ++i) text[i] = static_cast<char>(first + i % 26);
  return text;
}

// The characters are used as key bytes directly and are not decoded as hex, so this is a 32-byte
// key.
const std::string kKey = "0123456789abcdef0123456789abcdef";

// ---- AES encipher -----------------------------------------------------------

TEST(CipherTest, AesEncipherFillsTheLastBlockAndReturnsThePlainLength) {
  const struct {
    size_t plain;
    size_t cipher;
  } cases[] = {{1, 16}, {15, 16}, {16, 16}, {17, 32}, {31, 32}, {32, 32}, {33, 48}, {200, 208}};
  for (const auto& c : cases) {
    for (int bits : {128, 192, 256}) {
      SCOPED_TRACE(testing::Message() << c.plain << " bytes, " << bits << " bits");
      const std::string plain = textOf(c.plain);
      std::string out = "previous";
      // The return value is the plain length, not the cipher length: 17 bytes return 17 while out
      // holds 32. The old content of out must be gone.
      ASSERT_EQ(static_cast<int>(c.plain), utils().AES_ECB_EncryptString(plain, kKey, bits, out));
      EXPECT_EQ(c.cipher, out.size());
      const EVP_CIPHER* type = bits == 128   ? EVP_aes_128_ecb()
                               : bits == 192 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
      EXPECT_EQ(evpEcb(type, kKey, zeroFilled(plain)), out);

      std::string viaMemory;
      EXPECT_EQ(static_cast<int>(c.plain),
                utils().AES_ECB_EncryptMemory(plain.data(), static_cast<uint32_t>(plain.size()),
                                              kKey, bits, viaMemory));
      EXPECT_EQ(out, viaMemory);
    }
  }
}

TEST(CipherTest, AesAndSm4MatchOpenSslOnZeroFilledInput) {
  for (size_t length : {1u, 15u, 16u, 17u, 200u, 4096u, 4097u, 65536u}) {
    SCOPED_TRACE(length);
    // Zero input equals its own filling, so here a wrong cipher length would show but a wrong fill
    // byte would not; the other tests cover that.
    const std::string zeros(length, '\0');
    const std::string reference = zeroFilled(zeros);
    std::string aes;
    ASSERT_EQ(static_cast<int>(length), utils().AES_ECB_EncryptString(zeros, kKey, 256, aes));
    EXPECT_EQ(evpEcb(EVP_aes_256_ecb(), kKey, reference), aes);

    std::string sm4;
    utils().SM4Encrypt(zeros, kKey, sm4);
    // The reference gets the first 16 characters because SM4 has one key size, while the facade is
    // given the whole key text.
    EXPECT_EQ(evpEcb(EVP_sm4_ecb(), kKey.substr(0, 16), reference), sm4);
  }
}

TEST(CipherTest, AesFailuresReturnMinusOneAndLeaveOutUnchanged) {
  const std::string plain = textOf(20);
  std::string cipher;
  // A valid cipher text of 32 bytes, so that in the decipher calls below the bit count is the sole
  // reason to fail.
  ASSERT_EQ(20, utils().AES_ECB_EncryptString(plain, kKey, 256, cipher));

  // Includes the neighbours of valid sizes, and -256 to show that the sign is not dropped.
  for (int bits : {0, 1, 64, 100, 127, 129, 255, 257, 384, 512, -256}) {
    SCOPED_TRACE(bits);
    std::string out = "untouched";
    EXPECT_EQ(-1, utils().AES_ECB_EncryptString(plain, kKey, bits, out));
    EXPECT_EQ(-1, utils().AES_ECB_EncryptMemory(plain.data(), 20, kKey, bits, out));
    EXPECT_EQ(-1, utils().AES_ECB_DecryptString(cipher, kKey, bits, out));
    EXPECT_EQ(-1, utils().AES_ECB_DecryptMemory(cipher.data(), 32, kKey, bits, out));
    EXPECT_EQ("untouched", out);
  }

  std::string out = "untouched";
  // With a valid bit count, empty text, a null pointer and a zero length are each refused, in both
  // directions.
  EXPECT_EQ(-1, utils().AES_ECB_EncryptString("", kKey, 256, out));
  EXPECT_EQ(-1, utils().AES_ECB_EncryptMemory(nullptr, 16, kKey, 256, out));
  EXPECT_EQ(-1, utils().AES_ECB_EncryptMemory(plain.data(), 0, kKey, 256, out));
  EXPECT_EQ(-1, utils().AES_ECB_DecryptString("", kKey, 256, out));
  EXPECT_EQ(-1, utils().AES_ECB_DecryptMemory(nullptr, 16, kKey, 256, out));
  EXPECT_EQ(-1, utils().AES_ECB_DecryptMemory(cipher.data(), 0, kKey, 256, out));
  EXPECT_EQ("untouched", out);
}

TEST(CipherTest, AesKeyTextIsCutOrExtendedWithZeroBytes) {
  const std::string plain = textOf(40);
  const struct {
    std::string key;
    int bits;
    // The key bytes the cipher should really use: longer texts are cut to bits / 8, shorter ones
    // filled, as "k5key" with 27 zero bytes makes 32. The last case has a zero inside the key, and
    // the "b" after it must still count, so the length comes from the string and not from a
    // terminator.
    std::string effective;
  } cases[] = {
      {"", 256, std::string(32, '\0')},
      {"", 128, std::string(16, '\0')},
      {"k5key", 256, std::string("k5key") + std::string(27, '\0')},
      {textOf(40, 'A'), 256, textOf(32, 'A')},
      {textOf(40, 'A'), 192, textOf(24, 'A')},
      {textOf(40, 'A'), 128, textOf(16, 'A')},
      {std::string("a\0b", 3), 128, std::string("a\0b", 3) + std::string(13, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key.size() << "-byte key, " << c.bits << " bits");
    std::string viaKeyText;
    std::string viaEffective;
    ASSERT_EQ(40, utils().AES_ECB_EncryptString(plain, c.key, c.bits, viaKeyText));
    ASSERT_EQ(40, utils().AES_ECB_EncryptString(plain, c.effective, c.bits, viaEffective));
    EXPECT_EQ(viaEffective, viaKeyText);
    const EVP_CIPHER* type = c.bits == 128   ? EVP_aes_128_ecb()
                             : c.bits == 192 ? EVP_aes_192_ecb()
                                             : EVP_aes_256_ecb();
    // Comparing the two calls alone would miss a mistake they share, so OpenSSL gets the effective
    // key as well.
    EXPECT_EQ(evpEcb(type, c.effective, zeroFilled(plain)), viaKeyText);
  }
}

TEST(CipherTest, AesEncipherMayWriteIntoItsOwnInput) {
  std::string text = textOf(33);
  std::string expected;
  // Taken first into a separate string, because the next call overwrites its own input while
  // growing it from 33 to 48 bytes.
  ASSERT_EQ(33, utils().AES_ECB_EncryptString(text, kKey, 256, expected));
  ASSERT_EQ(33, utils().AES_ECB_EncryptString(text, kKey, 256, text));
  EXPECT_EQ(expected, text);
}

// ---- AES decipher, string form ------------------------------------------

TEST(CipherTest, AesStringDecipherCutsTheLastBlockAtItsFirstZeroByte) {
  const struct {
    const char* name;
    std::string plain;
    // The cut looks at the last block alone. In the earlier-block case the text has 18 bytes with
    // a zero at index 5, which stays, and the cut falls at 18, where the filling starts. Zeros
    // that end the data cannot be told from filling, so 14 letters and two zeros come back as 14.
    std::string expected;
  } cases[] = {
      {"3 bytes", "abc", "abc"},
      {"one full block without zeros", textOf(16), textOf(16)},
      {"two full blocks", textOf(32), textOf(32)},
      {"17 bytes", textOf(17), textOf(17)},
      {"zero inside the last block", std::string("ab\0cd", 5), "ab"},
      {"zero in an earlier block is kept", textOf(5) + std::string(1, '\0') + textOf(12),
       textOf(5) + std::string(1, '\0') + textOf(12)},
      {"data zeros at the end of a full block", textOf(14) + std::string(2, '\0'), textOf(14)},
      {"last block starts with zero", textOf(16) + std::string("\0x", 2), textOf(16)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string cipher;
    ASSERT_GT(utils().AES_ECB_EncryptString(c.plain, kKey, 256, cipher), 0);
    std::string out;
    EXPECT_EQ(static_cast<int>(c.expected.size()),
              utils().AES_ECB_DecryptString(cipher, kKey, 256, out));
    EXPECT_EQ(c.expected, out);
  }
}

TEST(CipherTest, AesStringDecipherAppendsAndIgnoresATrailingPartialBlock) {
  std::string cipher;
  ASSERT_EQ(3, utils().AES_ECB_EncryptString("xyz", kKey, 256, cipher));

  std::string out = "head:";
  // The result is the full length of out after appending: 5 for "head:" plus 3.
  EXPECT_EQ(8, utils().AES_ECB_DecryptString(cipher, kKey, 256, out));
  EXPECT_EQ("head:xyz", out);

  // 20 bytes: one block deciphered, the last 4 ignored.
  std::string out20;
  EXPECT_EQ(3, utils().AES_ECB_DecryptString(cipher + "1234", kKey, 256, out20));
  EXPECT_EQ("xyz", out20);

  // Shorter than one block: nothing to decipher, out stays as it was.
  std::string shortOut = "kept";
  // Nothing was deciphered, so 4 is just the length of "kept". A result above zero therefore does
  // not prove that anything was added.
  EXPECT_EQ(4, utils().AES_ECB_DecryptString(cipher.substr(0, 5), kKey, 256, shortOut));
  EXPECT_EQ("kept", shortOut);

  // The same string as input and output.
  std::string self = cipher;
  // The input stays in front, as with any other out: 16 cipher bytes plus 3 plain ones make 19.
  // The cipher text must be read correctly even though the same string grows.
  EXPECT_EQ(19, utils().AES_ECB_DecryptString(self, kKey, 256, self));
  EXPECT_EQ(cipher + "xyz", self);
}

TEST(CipherTest, AesWrongKeyDeciphersWithoutAnError) {
  std::string cipher;
  ASSERT_EQ(32, utils().AES_ECB_EncryptString(textOf(32), kKey, 256, cipher));
  std::string out;
  // ECB carries no integrity check, so a wrong key is not reported. Callers have to recognise bad
  // plain text by other means.
  EXPECT_GE(utils().AES_ECB_DecryptString(cipher, "another key", 256, out), 0);
  EXPECT_NE(textOf(32), out);
}

// ---- AES decipher, memory form ------------------------------------------

TEST(CipherTest, AesMemoryDecipherGivesExactBlocksWithZeros) {
  // 5 + 11 + 16 = 32 bytes with zeros in the first block. They must all come back, since the
  // memory form does not cut at a zero.
  const std::string plain = std::string("ab\0cd", 5) + std::string(11, '\0') + textOf(16);
  std::string cipher;
  ASSERT_EQ(32, utils().AES_ECB_EncryptString(plain, kKey, 256, cipher));
  std::string out = "something longer than the plain text, which must go away";
  // Here out is replaced, not appended to, and its longer old content is cut to 32 bytes.
  EXPECT_EQ(32, utils().AES_ECB_DecryptMemory(cipher.data(), 32, kKey, 256, out));
  EXPECT_EQ(plain, out);

  // Through the memory form a filled text comes back with its zero filling.
  std::string cipher3;
  ASSERT_EQ(3, utils().AES_ECB_EncryptString("abc", kKey, 128, cipher3));
  std::string out3;
  EXPECT_EQ(16, utils().AES_ECB_DecryptMemory(cipher3.data(), 16, kKey, 128, out3));
  EXPECT_EQ(std::string("abc") + std::string(13, '\0'), out3);
}

TEST(CipherTest, AesMemoryDecipherLeavesATrailingPartialBlockAsOutHeldIt) {
  std::string cipher;
  ASSERT_EQ(16, utils().AES_ECB_EncryptString(textOf(16), kKey, 256, cipher));
  const std::string input = cipher + "WXYZ";

  std::string grown;  // out was empty: the tail becomes zero bytes
  EXPECT_EQ(20, utils().AES_ECB_DecryptMemory(input.data(), 20, kKey, 256, grown));
  EXPECT_EQ(textOf(16) + std::string(4, '\0'), grown);

  // The first 16 characters are overwritten, "tail" at positions 16 to 19 is kept, and the rest is
  // cut off by the new length of 20.
  std::string held = std::string(16, '.') + "tail and more";
  EXPECT_EQ(20, utils().AES_ECB_DecryptMemory(input.data(), 20, kKey, 256, held));
  EXPECT_EQ(textOf(16) + "tail", held);

  std::string partly = std::string(18, '.');  // two tail bytes held, two grown
  EXPECT_EQ(20, utils().AES_ECB_DecryptMemory(input.data(), 20, kKey, 256, partly));
  EXPECT_EQ(textOf(16) + std::string("..\0\0", 4), partly);

  std::string below = "q";  // less than one block: nothing deciphered
  // The length asked for is returned even though no block was complete; out grows from 1 to 5
  // bytes around its old "q".
  EXPECT_EQ(5, utils().AES_ECB_DecryptMemory(input.data(), 5, kKey, 256, below));
  EXPECT_EQ(std::string("q\0\0\0\0", 5), below);
}

TEST(CipherTest, AesMemoryDecipherInPlace) {
  const std::string plain = textOf(48);
  std::string text;
  ASSERT_EQ(48, utils().AES_ECB_EncryptString(plain, kKey, 192, text));
  // The pointer refers to the buffer of the string that receives the result, so out must not be
  // reallocated or cleared before the input has been read.
  EXPECT_EQ(48, utils().AES_ECB_DecryptMemory(text.data(), 48, kKey, 192, text));
  EXPECT_EQ(plain, text);
}

// ---- SM4 --------------------------------------------------------------------

TEST(CipherTest, Sm4FillsAndKeepsTheFilling) {
  const struct {
    std::string plain;
    size_t cipher;
  } cases[] = {{"", 0}, {"abc", 16}, {textOf(16), 16}, {textOf(17), 32}, {textOf(100), 112}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain.size());
    // SM4Encrypt reports nothing that is checked here, so the old text makes sure that empty input
    // really empties out.
    std::string cipher = "previous";
    utils().SM4Encrypt(c.plain, kKey, cipher);
    EXPECT_EQ(c.cipher, cipher.size());
    EXPECT_EQ(evpEcb(EVP_sm4_ecb(), kKey.substr(0, 16), zeroFilled(c.plain)), cipher);

    std::string plain = "previous";
    utils().SM4Decrypt(cipher, kKey, plain);
    // The filling comes back with the text: "abc" returns as 16 bytes. A caller that needs the
    // exact length must keep it elsewhere.
    EXPECT_EQ(zeroFilled(c.plain), plain);
  }
}

TEST(CipherTest, Sm4KeyTextIsCutOrExtendedTo16Bytes) {
  // Two full blocks, so the reference needs no filling and any difference comes from the key.
  const std::string plain = textOf(32);
  const struct {
    std::string key;
    std::string effective;
  } cases[] = {
      {"", std::string(16, '\0')},
      {"short", std::string("short") + std::string(11, '\0')},
      {textOf(16, 'A'), textOf(16, 'A')},
      {textOf(40, 'A'), textOf(16, 'A')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size());
    std::string viaKey;
    std::string viaEffective;
    utils().SM4Encrypt(plain, c.key, viaKey);
    utils().SM4Encrypt(plain, c.effective, viaEffective);
    EXPECT_EQ(viaEffective, viaKey);
    EXPECT_EQ(evpEcb(EVP_sm4_ecb(), c.effective, plain), viaKey);
  }
}

TEST(CipherTest, Sm4DecipherOfAPartialBlockKeepsTheLengthAndZeroesTheTail) {
  std::string cipher;
  utils().SM4Encrypt(textOf(16), kKey, cipher);
  // Tails of 4 and 15 bytes give results of 20 and 31 bytes. The AES memory form differs here: it
  // keeps what out held at those positions.
  for (const std::string& tail : {std::string("WXYZ"), std::string(15, 'q')}) {
    std::string out;
    utils().SM4Decrypt(cipher + tail, kKey, out);
    EXPECT_EQ(textOf(16) + std::string(tail.size(), '\0'), out);
  }
  std::string out = "previous";
  utils().SM4Decrypt("abc", kKey, out);
  // Less than one block: the length of the input is kept, but the content is zeros and the old
  // text is gone.
  EXPECT_EQ(std::string(3, '\0'), out);
  utils().SM4Decrypt("", kKey, out);
  EXPECT_EQ("", out);
}

TEST(CipherTest, Sm4InPlace) {
  std::string text = textOf(21);
  utils().SM4Encrypt(text, kKey, text);
  // 21 bytes fill two blocks. Deciphering keeps that length, so the final text ends in 11 zero
  // bytes.
  ASSERT_EQ(32u, text.size());
  utils().SM4Decrypt(text, kKey, text);
  EXPECT_EQ(zeroFilled(textOf(21)), text);
}

// ---- the text cipher --------------------------------------------------------

TEST(CipherTest, TextCipherRoundTrips) {
  // Lengths just below, at and above one block, and a text with UTF-8 bytes and characters that
  // Base64 itself uses. None holds a zero byte, which the decipher step could cut at.
  const std::string texts[] = {"a", "secret", textOf(15), textOf(16), textOf(17), textOf(100),
                               "\xe5\xaf\x86\xe7\xa0\x81 p@ss=word/+"};
  for (const auto& original : texts) {
    SCOPED_TRACE(original);
    std::string text = original;
    utils().encrypt(text, "settings key");
    EXPECT_NE(original, text);
    // The result stays on one line, so the Base64 step must run without line breaks.
    EXPECT_EQ(std::string::npos, text.find_first_of("\r\n"));
    EXPECT_TRUE(utils().decrypt(text, "settings key"));
    EXPECT_EQ(original, text);
  }
}

TEST(CipherTest, TextCipherIsBase64OfAes256) {
  std::string text = "hello";
  utils().encrypt(text, "key");
  // "hello" is filled to 16 bytes and "key" to 32. The 16 cipher bytes then make 5 full groups and
  // one padded one, so 24 characters.
  const std::string cipher = evpEcb(EVP_aes_256_ecb(), "key", zeroFilled("hello"));
  EXPECT_EQ(utils().base64Encode(reinterpret_cast<const unsigned char*>(cipher.data()),
                                 static_cast<int32_t>(cipher.size()), false),
            text);
  EXPECT_EQ(24u, text.size());
}

TEST(CipherTest, TextCipherFailuresLeaveTheTextUnchanged) {
  std::string empty;
  // Empty text stays empty, and decrypt reports false for it, so an empty value does not
  // round-trip as a success.
  utils().encrypt(empty, "k");
  EXPECT_EQ("", empty);
  EXPECT_FALSE(utils().decrypt(empty, "k"));
  EXPECT_EQ("", empty);

  // A plain text whose first byte is zero deciphers to nothing: a failure.
  std::string zeroFirst = std::string("\0abc", 4);
  utils().encrypt(zeroFirst, "k");
  // encrypt has already replaced the text here, so unchanged means that the Base64 text stays, not
  // the original.
  const std::string zeroFirstCipher = zeroFirst;
  EXPECT_FALSE(utils().decrypt(zeroFirst, "k"));
  EXPECT_EQ(zeroFirstCipher, zeroFirst);

  // "QUJD" is valid Base64, but for 3 bytes, less than one block, so it fails at the decipher
  // step. The others fail as Base64, such as "QUJDRA=" with one padding character too few.
  const std::string invalid[] = {"abc$def=", "not base64!", "QUJD", "QUJDRA=", "QQ=Q"};
  for (const auto& bad : invalid) {
    SCOPED_TRACE(bad);
    std::string text = bad;
    EXPECT_FALSE(utils().decrypt(text, "k"));
    EXPECT_EQ(bad, text);
  }
}

TEST(CipherTest, TextCipherWithAnotherKeyFailsOrGivesGarbage) {
  const std::string originals[] = {"database password", "x", textOf(64)};
  for (const std::string& original : originals) {
    std::string text = original;
    utils().encrypt(text, "right key");
    const bool ok = utils().decrypt(text, "wrong key");
    // Either outcome is allowed. The wrong key turns "x" into one block of other bytes, and if
    // that block starts with zero it deciphers to nothing and fails; otherwise the text must
    // simply differ.
    if (ok) {
      EXPECT_NE(original, text);
    }
  }
}

TEST(CipherTest, TextCipherNullKeyActsAsEmptyKey) {
  std::string viaNull = "text";
  std::string viaEmpty = "text";
  // A null key must not be read as a string. Equal cipher texts show that it takes the same path
  // as "", and decrypt has to accept null in the same way.
  utils().encrypt(viaNull, nullptr);
  utils().encrypt(viaEmpty, "");
  EXPECT_EQ(viaEmpty, viaNull);
  EXPECT_TRUE(utils().decrypt(viaNull, nullptr));
  EXPECT_EQ("text", viaNull);
}

}  // namespace
}  // namespace WexUtils
}  // namespace TorvikServer
