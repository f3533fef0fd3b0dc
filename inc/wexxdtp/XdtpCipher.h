// The light obfuscation a sender may apply to parts of a text command: the
// request key travels in `aenmap` as Base64 of its RC4 encipherment, `*`
// header values are RC4-enciphered Base64, and the body is XORed with the
// repeated request key.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexNetIO4 {

// Base64 (RFC 4648 alphabet, "=" as fill) taken four characters at a time:
// characters after the last whole group of four are ignored and a fill
// character gives no byte. A character outside the alphabet makes the text
// unusable: valid (when given) is then false.
std::string base64Decode(const std::string& text, bool* valid = nullptr);

// RC4 over the bytes in place with the key's bytes; false, changing
// nothing, for an empty key.
bool rc4Crypt(std::string& bytes, const std::string& key);

// Base64-decodes the text, applies RC4 with the key (an empty key leaves the
// bytes as they are) and returns the result up to its first zero byte.
std::string decodeAndDecipher(const std::string& text, const std::string& key,
                              bool* valid = nullptr);

// The keys of the protocol and the parser's bounds. The keys are settings of
// a server; the defaults are the protocol's built-in ones.
struct XdtpSettings {
  std::string bodyKey = "QWRF#BNZdu";              // aenflag set, no usable aenmap
  std::string keyMapPassword = "MLPQ#HVRtyWindmill";  // deciphers aenmap
  std::string headerKey = "ZKTN#SoleBud";          // `*` values with bit 0x20
  std::size_t maxLineBytes = 8192;
  std::size_t maxHeaders = 100;
  long long maxContentLength = 1024 * 1024;
  std::size_t maxKeyBytes = 1023;  // aenmap text and the request key
};

// The process's settings, which new parsers take; set at start-up, before
// any listener opens.
void setXdtpSettings(const XdtpSettings& settings);
const XdtpSettings& xdtpSettings();

}  // namespace WexNetIO4
}  // namespace TorvikServer
