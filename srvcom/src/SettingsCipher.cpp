/*
 * Enciphers and deciphers stored passwords, deciphers AES messages that carry their key, and makes
 * the MD5 digest of a text. The password cipher works on hex digits, not on bytes:
 * EncryptDbPassword turns characters into digits, CipherHexBlocks transforms them eight at a time,
 * and the password's length follows as two decimal digits. DecryptDbPassword reads that length,
 * runs the same CipherHexBlocks with the same key and cuts the result to length.
 * DecipherAesMessage passes its decoded bytes through AesEcbDecryptText and then Utf8ToUtf16.
 */
#include "srvcom/SettingsCipher.h"

#include <algorithm>

#include "wexutils/AnsiText.h"

#include "wexutils/MD5Encrypt.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexSrvCom {
using WexUtils::utf16leBytes;

namespace {

constexpr char kDigits[] = "0123456789abcdef";

// Any other character counts 0, so no input can make the transform fail.
int digitValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

std::string hexOf(unsigned value, std::size_t minDigits) {
  std::string text;
  // Runs at least once so that 0 gives a digit. minDigits is a lower bound: 0xA with 2 gives 0a,
  // but 0x4E2D gives 4e2d.
  do {
    text.insert(text.begin(), kDigits[value & 0xF]);
    value >>= 4;
  } while (value != 0);
  while (text.size() < minDigits) text.insert(text.begin(), '0');
  return text;
}

std::string piece(const std::string& text, std::size_t pos, std::size_t n) {
  return pos >= text.size() ? std::string() : text.substr(pos, n);
}

// The last two digits in front of the others.
std::string rotateByte(const std::string& half) {
  // abcd becomes cdab, and a second turn restores it, which CipherHexBlocks needs to undo itself.
  if (half.size() < 2) return half;
  return half.substr(half.size() - 2) + half.substr(0, half.size() - 2);
}

std::u16string widen(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// Leading blanks, a sign, then digits up to the first other character; no
// digits give 0.
long leadingNumber(const std::u16string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) negative = text[i++] == u'-';
  long value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) value = value * 10 + (text[i] - u'0');
  return negative ? -value : value;
}

}  // namespace

Subkeys MakeSubkeys(const std::u16string& key) {
  // An empty key would keep the loop below from ending. Missing subkeys count as zeros in HexAdd.
  if (key.empty()) return {};
  std::u16string eight;
  while (eight.size() < 8) eight += key;
  eight.resize(8);
  std::string hex;
  // No padding here: a character below 0x10 gives one digit, one above 0xFF three or four. The key
  // k fills up to eight times 6b, and the turn by one digit makes each subkey b6b6.
  for (char16_t c : eight) hex += hexOf(c, 1);
  hex = hex.substr(1) + hex[0];
  return {piece(hex, 0, 4), piece(hex, 4, 4), piece(hex, 8, 4), piece(hex, 12, 4)};
}

// Adds from the last digit, with b aligned right, and drops the carry out of the first: ffff and
// 0002 give 0001. The result is as wide as a.
std::string HexAdd(const std::string& a, const std::string& b) {
  std::string sum(a.size(), '0');
  int carry = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    const std::size_t i = a.size() - 1 - k;
    const int db = k < b.size() ? digitValue(b[b.size() - 1 - k]) : 0;
    const int s = digitValue(a[i]) + db + carry;
    carry = s >= 16 ? 1 : 0;
    sum[i] = kDigits[s & 0xF];
  }
  return sum;
}

// Aligned from the first digit, unlike HexAdd; digits that b lacks count 0.
std::string HexXor(const std::string& a, const std::string& b) {
  std::string out(a.size(), '0');
  for (std::size_t i = 0; i < a.size(); ++i)
    out[i] = kDigits[digitValue(a[i]) ^ (i < b.size() ? digitValue(b[i]) : 0)];
  return out;
}

void MixRound(std::string& l, std::string& r, const std::string& k1, const std::string& k2) {
  // The second line must use the new l: a round is undone by running it with the halves exchanged
  // and the keys in reverse order.
  l = HexXor(l, HexAdd(r, k1));
  r = HexXor(r, HexAdd(l, k2));
}

void SwapRotate(std::string& l, std::string& r) {
  const std::string newL = rotateByte(r);
  r = rotateByte(l);
  l = newL;
}

std::string CipherHexBlocks(const std::string& hexText, const std::u16string& key) {
  const Subkeys k = MakeSubkeys(key);
  std::string out;
  out.reserve(hexText.size());
  for (std::size_t pos = 0; pos < hexText.size(); pos += 8) {
    // A short last piece gives its first and its last four digits (which
    // overlap below eight): only texts of whole blocks come back unchanged.
    const std::string block = hexText.substr(pos, 8);
    const std::size_t half = std::min<std::size_t>(4, block.size());
    std::string l = block.substr(0, half);
    std::string r = block.substr(block.size() - half);
    MixRound(l, r, k.s1, k.s2);
    SwapRotate(l, r);
    MixRound(l, r, k.s3, k.s4);
    SwapRotate(l, r);
    // The subkeys of the first two rounds return in reverse order, and the halves leave exchanged
    // as r + l. Together these make the function its own inverse for whole blocks, so one routine
    // serves both directions.
    MixRound(l, r, k.s4, k.s3);
    SwapRotate(l, r);
    MixRound(l, r, k.s2, k.s1);
    out += r + l;
  }
  return out;
}

int HexPairValue(char16_t high, char16_t low) { return digitValue(high) * 16 + digitValue(low); }

// Fills up with 0 to a multiple of four characters, so that the digits make whole blocks. db-pass
// has 7: one 0 is added, giving 16 digits and then 07, 18 characters. The caller must keep the
// length below 100 and the characters at or below 0xFF.
std::u16string EncryptDbPassword(const std::u16string& password, const std::u16string& key) {
  std::u16string filled = password;
  while (filled.size() % 4 != 0) filled += u'0';
  std::string hex;
  hex.reserve(filled.size() * 2);
  for (char16_t c : filled) hex += hexOf(c, 2);
  const std::size_t n = password.size();
  return widen(CipherHexBlocks(hex, key) + (n < 10 ? "0" : "") + std::to_string(n));
}

// False leaves in text what had been reached: the part before the length, possibly in lower case,
// or nothing when the length asks for too many digits.
bool DecryptDbPassword(std::u16string& text, const std::u16string& key) {
  const std::size_t split = text.size() >= 2 ? text.size() - 2 : 0;
  const long count = leadingNumber(text.substr(split));
  std::u16string hexPart = text.substr(0, split);
  // A length that is no number reads as 0 and stops here too; count is cast to an unsigned type
  // further down, so it must be positive.
  if (count <= 0 || hexPart.size() < 8) {
    text = hexPart;
    return false;
  }
  for (char16_t& c : hexPart)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  std::string hex;
  for (char16_t c : hexPart) {
    if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'))) {
      text = hexPart;
      return false;
    }
    hex += static_cast<char>(c);
  }
  const std::string plain = CipherHexBlocks(hex, key);
  if (plain.size() < 2 * static_cast<std::size_t>(count)) {
    text.clear();
    return false;
  }
  std::u16string password;
  for (long i = 0; i < count; ++i)
    password += static_cast<char16_t>(HexPairValue(plain[2 * i], plain[2 * i + 1]));
  text = password;
  return true;
}

int AesEcbDecryptText(const std::string& cipher, const std::string& keyText, int bits,
                      std::string& plain) {
  plain.clear();
  if (keyText.empty() || cipher.empty() || (bits != 128 && bits != 192 && bits != 256)) return -1;
  // An incomplete last block is ignored: 20 bytes give 16, fewer than 16 give an empty text and 0.
  const std::size_t whole = cipher.size() / 16 * 16;
  if (whole == 0) return 0;
  std::string blocks;
  if (WexUtils::Utils::instance().AES_ECB_DecryptMemory(cipher.data(), static_cast<uint32_t>(whole),
                                                        keyText, bits, blocks) < 0)
    return -1;
  for (std::size_t at = 0; at < blocks.size(); at += 16) {
    // Each block is cut at its first zero byte, which removes zero filling: "hi there" and eight
    // zeros give 8 bytes. The zero found may lie in a later block, hence the limit of 16.
    const std::size_t zero = blocks.find('\0', at);
    plain.append(blocks, at, std::min<std::size_t>(zero == std::string::npos ? 16 : zero - at, 16));
  }
  return static_cast<int>(plain.size());
}

std::u16string Utf8ToUtf16(const std::string& bytes) {
  std::u16string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i + k])); };
  while (i < bytes.size()) {
    const unsigned b0 = b(0);
    std::size_t length;
    if (b0 < 0x80) length = 1;
    else if ((b0 & 0xE0) == 0xC0) length = 2;
    else if ((b0 & 0xF0) == 0xE0) length = 3;
    else if ((b0 & 0xF8) == 0xF0) length = 4;
    else length = 5;
    if (i + length > bytes.size()) break;
    unsigned unit;
    switch (length) {
      case 1: unit = b0; break;
      case 2: unit = ((b0 & 0x1F) << 6) | (b(1) & 0x3F); break;
      // E4 B8 AD gives 0x4000 + 0xE00 + 0x2D = 0x4E2D.
      case 3: unit = ((b0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
      case 4: unit = ((b(1) & 0x0F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
      default: unit = ((b(2) & 0x0F) << 12) | ((b(3) & 0x3F) << 6) | (b(4) & 0x3F); break;
    }
    out += static_cast<char16_t>(unit & 0xFFFF);
    i += length;
  }
  return out;
}

bool DecipherAesMessage(const std::string& message, std::u16string& text) {
  // The first 16 bytes are the AES-128 key itself, so a message needs at least two more for the
  // base64 text.
  if (message.size() <= 17) return false;
  std::string cipher;
  if (!WexUtils::Utils::instance().base64Decode(message.substr(16), cipher) || cipher.empty())
    return false;
  std::string plain;
  AesEcbDecryptText(cipher, message.substr(0, 16), 128, plain);
  text = Utf8ToUtf16(plain);
  return true;
}

std::u16string Utf16Md5(const std::u16string& text) {
  // The digest covers two bytes per unit, low byte first: abc is hashed as 61 00 62 00 63 00.
  const std::string bytes = utf16leBytes(text);
  WexUtils::CMD5Encrypt md5;
  return widen(md5.Encrypt(bytes.data(), bytes.size()));
}

}  // namespace WexSrvCom
}  // namespace TorvikServer
