// The process-wide settings of a server: its folders, the keys of its
// settings file, the servers it links to and, in the login server, the
// flags of each tenant received from the organisation server.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

// What differs between servers in their settings, folders and texts.
struct ServerIdentity {
  std::string word;               // folders and file names, e.g. "vologinserver"
  std::string textName;           // texts, e.g. "VoLoginServer"
  std::string defaultServerName;  // e.g. "LoginServer"
  uint16_t defaultPort = 0;       // e.g. 6661
  std::string typeCode;           // own server type in the edge login, e.g. "2"
};

struct TenantFlags {
  int64_t sflag = 0;       // server flags of the tenant
  int64_t cflag = 0;       // client flags
  int64_t msgencrypt = 0;  // 0 none, 1 AES, 2 SM4
};

class ServerConfig {
 public:
  static ServerConfig& instance();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  // Sets the server's identity, its defaults and the folders derived from
  // the program folder; the start-up sequence calls it before reading the
  // settings. Tests call it again to start over, with a program folder of
  // their own.
  void setIdentity(const ServerIdentity& identity);
  void setIdentity(const ServerIdentity& identity, const std::string& programFolder);
  const ServerIdentity& identity() const { return identity_; }

  // The settings file and the edge-connection list of this server.
  std::string settingsFile() const;
  std::string edgeConnectionFile() const;

  // Tenant ids are compared upper-cased.
  void setTenantFlags(const std::string& tenantId, const TenantFlags& flags);
  // 65535 for an empty or unknown tenant.
  int64_t getTenantServerFlags(const std::string& tenantId);
  // False (and 0) for an empty or unknown tenant.
  bool getTenantMsgEncrypt(const std::string& tenantId, int64_t& msgEncrypt);

  // Settings read by the handlers directly; written only during start-up.
  std::string AreaID = "0";
  const std::string centreAreaID = "0";
  std::string InterconnectMode = "0";
  std::string ServerName;
  std::string commonPath;  // program folder + "/../im_common"
  std::string configPath;  // program folder + "/../im_common/conf"
  std::string logPath;     // program folder + "/log/<word>"
  std::string dataPath;    // program folder + "/../data"; DataPath where a server reads it
  // IsZipMsgNte: notice and message files written in the compressed form.
  int64_t IsZipMsgNte = 0;
  uint16_t ServerPort = 0;
  uint16_t EdgeFileServer = 0;
  // The organisation server's file-server port: the local port of the first
  // registered file server, set by the system data load.
  uint16_t FileServerPort = 0;
  uint64_t ThreadNumber = 0;
  uint64_t LogLevel = 1;
  // The key of the edge-login digest shared by one installation; empty means
  // the plain digest. A secret: never logged.
  std::string EdgeKey;
  std::vector<WexUtils::EdgeConnectionInfo> edgeConnections;

 private:
  ServerConfig();
  static std::string tenantKey(const std::string& tenantId);

  ServerIdentity identity_;
  std::map<std::string, TenantFlags> tenantFlags_;
  std::mutex mutex_;
};

// Readers of top-level settings keys with the rules every server follows: an
// absent key, or a number that is not wholly an unsigned decimal (blanks
// around it allowed), gives the default; nothing is written into the tree.
std::string readSettingText(const std::string& key, const std::string& defaultValue);
uint64_t readSettingNumber(const std::string& key, uint64_t defaultValue);
// The rule for numbers alone, for the tests and other readers.
bool parseUnsignedSetting(const std::string& text, uint64_t& value);

}  // namespace WexCommon
}  // namespace TorvikServer
