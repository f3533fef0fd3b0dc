/*
 * Decodes Base64 and runs RC4, and joins the two for enciphered texts that end at a zero byte. One
 * bad character makes the whole decode empty rather than partial, and the flag passed by pointer
 * is what tells that from an empty input. The key settings live in one process-wide object that is
 * replaced as a whole and read by reference.
 */
#include "wexxdtp/XdtpCipher.h"

#include <array>
#include <cstdint>

namespace TorvikServer {
namespace WexNetIO4 {

namespace {

// One past the largest six-bit value, so padding cannot be taken for data.
constexpr int kFill = 64;
constexpr int kInvalid = -1;

int base64Index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return kFill;
  return kInvalid;
}

XdtpSettings& settingsObject() {
  // Never deleted, so references from xdtpSettings stay valid even while other statics are
  // destroyed at exit.
  static XdtpSettings* const settings = new XdtpSettings();
  return *settings;
}

}  // namespace

std::string base64Decode(const std::string& text, bool* valid) {
  std::string out;
  bool ok = true;
  // Every character counts for validity, also those after the last whole
  // group, which yield nothing.
  for (unsigned char c : text)
    if (base64Index(c) == kInvalid) ok = false;
  if (valid) *valid = ok;
  if (!ok) return out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    const int a = base64Index(static_cast<unsigned char>(text[i]));
    const int b = base64Index(static_cast<unsigned char>(text[i + 1]));
    const int c = base64Index(static_cast<unsigned char>(text[i + 2]));
    const int d = base64Index(static_cast<unsigned char>(text[i + 3]));
    // TWFu gives 19, 22, 5 and 46: 19 << 2 | 22 >> 4 is 77 (M), then come 97 (a) and 110 (n).
    if (b != kFill) out.push_back(static_cast<char>(((a << 2) | (b >> 4)) & 0xFF));
    if (c != kFill) out.push_back(static_cast<char>((((b & 15) << 4) | (c >> 2)) & 0xFF));
    if (d != kFill) out.push_back(static_cast<char>((((c & 3) << 6) | d) & 0xFF));
  }
  return out;
}

bool rc4Crypt(std::string& bytes, const std::string& key) {
  // The key schedule takes i modulo the key length, which would divide by zero here.
  if (key.empty()) return false;
  std::array<uint8_t, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<uint8_t>(i);
  unsigned j = 0;
  for (unsigned i = 0; i < 256; ++i) {
    j = (j + s[i] + static_cast<uint8_t>(key[i % key.size()])) & 0xFF;
    std::swap(s[i], s[j]);
  }
  unsigned i = 0;
  j = 0;
  for (char& byte : bytes) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    byte = static_cast<char>(static_cast<uint8_t>(byte) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return true;
}

std::string decodeAndDecipher(const std::string& text, const std::string& key, bool* valid) {
  std::string bytes = base64Decode(text, valid);
  // With an empty key this leaves the decoded bytes as they are, and the cut at the zero byte
  // still applies.
  rc4Crypt(bytes, key);
  const std::size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  return bytes;
}

void setXdtpSettings(const XdtpSettings& settings) { settingsObject() = settings; }

const XdtpSettings& xdtpSettings() { return settingsObject(); }

}  // namespace WexNetIO4
}  // namespace TorvikServer
