/*
 * Sorts rows of name, value and type into the settings of one object. SetConfigValue picks the
 * target by type: a map for each extension type, fixed fields for system names. Numbers pass
 * through ParseLeadingInt, so text that starts with no number becomes 0. A later row for the same
 * setting replaces the earlier one.
 */
#include "common/SysSaasConfigItem.h"

#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

SysSaasConfigItem::SysSaasConfigItem() = default;
SysSaasConfigItem::~SysSaasConfigItem() = default;

void SysSaasConfigItem::SetConfigValue(const std::string& name, const std::string& value,
                                       const std::string& type) {
  if (CompareNoCase(type, "client_ext") == 0) {
    // Lower-casing merges spellings: "Theme" and "THEME" share one entry, and the last value set
    // stays. The server_ext branch keeps names as given.
    std::string key = name;
    ToLowerInPlace(key);
    client_ext_[key] = value;
    return;
  }
  if (CompareNoCase(type, "server_ext") == 0) {
    server_ext_[name] = value;
    return;
  }
  if (CompareNoCase(type, "system") != 0) return;

  auto is = [&name](const char* key) { return CompareNoCase(name, key) == 0; };
  if (is("server_config")) {
    server_config_ = ParseLeadingInt(value);
  } else if (is("client_config")) {
    client_config_ = ParseLeadingInt(value);
  } else if (is("pwdcheck")) {
    pwdcheck_ = ParseLeadingInt(value);
  } else if (is("pwdcheck_baseuser")) {
    pwdcheck_baseuser_ = value;
  } else if (is("pwdcheck_basepwd")) {
    // Kept enciphered in the table under the installation's default key; a
    // value that does not decipher was stored plain.
    const WexUtils::Utils& utils = WexUtils::Utils::instance();
    std::string plain = value;
    pwdcheck_basepwd_ = utils.decrypt(plain, utils.defaultMsgEncryptKey().c_str()) ? plain : value;
  } else if (is("pwdcheck_url")) {
    pwdcheck_url_ = value;
  } else if (is("iospush_account")) {
    iospush_account_ = value;
  } else if (is("iospush_pwd")) {
    iospush_pwd_ = value;
  } else if (is("msg_encrypt")) {
    msg_encrypt_ = ParseLeadingInt(value);
  } else if (is("msglife")) {
    msglife_ = ParseLeadingInt(value);
    // Catches text without a number too: "0" and "abc" both give 7, while "-5" stays -5.
    if (msglife_ == 0) msglife_ = 7;
  } else if (is("p2pthreshold")) {
    p2pthreshold_ = value;
  }
}

}  // namespace WexCommon
}  // namespace TorvikServer
