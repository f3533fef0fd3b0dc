/*
 * Computes and checks the digest that proves an edge login, and recognises a successful answer to
 * one. The same digest function serves both making and verifying, so both ends must agree on key,
 * server name and link id.
 */
#include "wexnetio/EdgeLogin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "wexutils/HexText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

constexpr uint16_t kEdgeLoginCommand = 16;

}  // namespace

std::string hmacMd5Hex(const std::string& key, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // MD5 gives 16 bytes, so length ends as 16; a failed HMAC yields an empty string.
  if (!HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length))
    return std::string();
  return WexUtils::hexText(mac, length);
}

std::string edgeLoginDigest(const std::string& edgeKey, const std::string& serverName,
                            const std::string& linkId) {
  std::string text = serverName + linkId;
  if (!edgeKey.empty()) return hmacMd5Hex(edgeKey, text);
  // Replaces text with its digest in place.
  WexUtils::Utils::instance().MD5Encrypt(text);
  return text;
}

bool verifyEdgeLoginDigest(const std::string& edgeKey, const std::string& serverName,
                           const std::string& linkId, const std::string& digest) {
  const std::string expected = edgeLoginDigest(edgeKey, serverName, linkId);
  // Without the empty check, a failed HMAC would match an empty digest, since the loop below would
  // run zero times.
  if (expected.empty() || expected.size() != digest.size()) return false;
  unsigned char diff = 0;
  // Differing bits accumulate with no early exit: '3' against '1' leaves 2 in diff, whatever
  // follows.
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ digest[i]);
  return diff == 0;
}

bool edgeLoginAccepted(const RequestBuffer& answer) {
  return answer.command_ == kEdgeLoginCommand && answer.flag_ == 0 &&
         answer.state_ == kRequestStateComplete;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
