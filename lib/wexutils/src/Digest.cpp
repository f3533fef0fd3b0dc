#include <openssl/evp.h>

#include <string>

#include "wexutils/HexText.h"
#include "wexutils/MD5Encrypt.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace {

std::string evpDigest(const EVP_MD* type, const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, type, nullptr) != 1) return {};
  return hexText(digest, length);
}

}  // namespace

void Utils::MD5Encrypt(std::string& text) const {
  CMD5Encrypt md5;
  text = md5.Encrypt(text.data(), text.size());
}

void Utils::MD5UnicodeEncrypt(std::string& text) const {
  // Each byte widened to a signed 16-bit unit, low byte first: ASCII text
  // digests as its UTF-16LE form, other bytes keep their sign extension.
  std::string wide(text.size() * 2, '\0');
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    wide[2 * i] = static_cast<char>(byte);
    wide[2 * i + 1] = static_cast<char>((byte & 0x80) ? 0xff : 0x00);
  }
  CMD5Encrypt md5;
  text = md5.Encrypt(wide.data(), wide.size());
}

std::string Utils::SHA1Encrypt(const std::string& text) const {
  return evpDigest(EVP_sha1(), text);
}

std::string Utils::SHA256Encrypt(const std::string& text) const {
  return evpDigest(EVP_sha256(), text);
}

}  // namespace WexUtils
}  // namespace TorvikServer
