/*
 * Holds the process-wide settings of one server and the per-tenant flags, and reads typed values
 * from the loaded ini tree. setIdentity comes first, because the settings and edge connection
 * paths are built from the identity and configPath it stores. The tenant table is guarded by
 * mutex_; the plain settings fields are written without a lock.
 */
#include "common/ServerConfig.h"

#include <boost/optional.hpp>

#include "wexdiskio/IniParse.h"

namespace TorvikServer {
namespace WexCommon {

ServerConfig& ServerConfig::instance() {
  static ServerConfig config;
  return config;
}

ServerConfig::ServerConfig() { ThreadNumber = WexUtils::Utils::instance().threadNumber(); }

void ServerConfig::setIdentity(const ServerIdentity& identity) {
  setIdentity(identity, WexUtils::Utils::instance().currentPath());
}

// Puts the listed settings back to their defaults, so values read from a settings file must be
// applied after this call. The tenant flags are dropped too.
void ServerConfig::setIdentity(const ServerIdentity& identity, const std::string& program) {
  identity_ = identity;
  commonPath = program + "/../im_common";
  configPath = program + "/../im_common/conf";
  logPath = program + "/log/" + identity.word;
  dataPath = program + "/../data";
  IsZipMsgNte = 0;
  AreaID = "0";
  InterconnectMode = "0";
  ServerName.clear();
  ServerPort = identity.defaultPort;
  EdgeFileServer = 0;
  FileServerPort = 0;
  ThreadNumber = WexUtils::Utils::instance().threadNumber();
  LogLevel = 1;
  EdgeKey.clear();
  edgeConnections.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  tenantFlags_.clear();
}

std::string ServerConfig::settingsFile() const {
  return configPath + "/" + identity_.word + "/" + identity_.word + ".conf";
}

std::string ServerConfig::edgeConnectionFile() const {
  return configPath + "/" + identity_.word + "/edgeconnection.xml";
}

// Tenant ids reach the table in whatever case the organisation server or a
// client used; one tenant is one entry.
std::string ServerConfig::tenantKey(const std::string& tenantId) {
  return WexUtils::Utils::instance().toUpper(tenantId);
}

void ServerConfig::setTenantFlags(const std::string& tenantId, const TenantFlags& flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  tenantFlags_[tenantKey(tenantId)] = flags;
}

int64_t ServerConfig::getTenantServerFlags(const std::string& tenantId) {
  // An empty or unknown tenant gets 65535, that is, the low 16 bits all set.
  if (tenantId.empty()) return 65535;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tenantFlags_.find(tenantKey(tenantId));
  return it == tenantFlags_.end() ? 65535 : it->second.sflag;
}

bool ServerConfig::getTenantMsgEncrypt(const std::string& tenantId, int64_t& msgEncrypt) {
  // Cleared first, so a caller that ignores a false result reads 0 and not a stale value.
  msgEncrypt = 0;
  if (tenantId.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = tenantFlags_.find(tenantKey(tenantId));
  if (it == tenantFlags_.end()) return false;
  msgEncrypt = it->second.msgencrypt;
  return true;
}

// Accepts decimal digits with optional blanks around them; a sign, inner blank or other character
// fails. On failure value is left untouched.
bool parseUnsignedSetting(const std::string& text, uint64_t& value) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (i < n && blank(text[i])) ++i;
  if (i == n) return false;
  uint64_t v = 0;
  std::size_t digits = 0;
  while (i < n && text[i] >= '0' && text[i] <= '9') {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With v =
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
    ++digits;
    ++i;
  }
  while (i < n && blank(text[i])) ++i;
  if (digits == 0 || i != n) return false;
  value = v;
  return true;
}

std::string readSettingText(const std::string& key, const std::string& defaultValue) {
  const auto& tree = WexDiskIO::IniParse::instance();
  // The dot separates levels, so a key "a.b" is looked up as b inside a.
  const auto value = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '.'));
  return value ? *value : defaultValue;
}

uint64_t readSettingNumber(const std::string& key, uint64_t defaultValue) {
  const auto& tree = WexDiskIO::IniParse::instance();
  const auto value = tree.get_optional<std::string>(boost::property_tree::ptree::path_type(key, '.'));
  uint64_t n = 0;
  // Text that is present but malformed or too large counts as absent and yields the default.
  if (!value || !parseUnsignedSetting(*value, n)) return defaultValue;
  return n;
}

}  // namespace WexCommon
}  // namespace TorvikServer
