/*
 * Keeps the process-wide settings object and makes the keys that tie relogin credentials to this
 * process. Construction draws a fresh instance id and a 32-byte random secret; reloginKey hashes
 * tenant and login under that secret, so a renewal leaves keys made earlier without a match.
 */
#include "OrgSettings.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "common/TextHelpers.h"
#include "wexutils/HexText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOOrgServer {

OrgSettings& OrgSettings::instance() {
  static OrgSettings settings;
  return settings;
}

OrgSettings::OrgSettings() { renewProcessSecrets(); }

void OrgSettings::renewProcessSecrets() {
  instanceId = WexUtils::Utils::instance().randUuidToString();
  unsigned char secret[32];
  if (RAND_bytes(secret, sizeof(secret)) != 1) throw std::runtime_error("no random bytes for the relogin secret");
  reloginSecret_.assign(reinterpret_cast<const char*>(secret), sizeof(secret));
}

std::string OrgSettings::reloginKey(const std::string& tenantId, const std::string& login) const {
  // The line feed keeps the two parts apart: without it tenant AB with login C and tenant A with
  // login BC would share one key.
  const std::string text = WexCommon::ToUpperCopy(tenantId) + "\n" + WexCommon::ToUpperCopy(login);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), reloginSecret_.data(), static_cast<int>(reloginSecret_.size()),
            reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length))
    return std::string();
  return WexUtils::hexText(digest, length);
}

std::string OrgSettings::cipherKey() const { return WexUtils::Utils::instance().defaultMsgEncryptKey(); }

}  // namespace VOOrgServer
}  // namespace TorvikServer
