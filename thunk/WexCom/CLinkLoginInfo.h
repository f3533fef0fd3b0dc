// Where and as whom a session talks to its server: server and port, login
// name, password and its type, the identity the server returned, proxy
// settings (kept and reported only: no connection uses them) and the
// properties of a document-store login.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TorvikServer {
namespace WexCom {

struct CLinkLoginInfo {
  int32_t serverFlag = 0;
  int32_t userId = 0;
  std::string loginName;
  std::string userName;
  std::string password;  // as the server reads it; never logged or shown elsewhere
  int32_t passwordType = 0;  // used as 16-bit
  std::string connectType;
  int32_t loginFlag = 0;
  std::string server;
  int32_t serverPort = 0;
  std::string serverId;
  int32_t useProxy = 0;
  std::string proxyServer;
  int32_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  int32_t proxyType = 0;
  int32_t level = 0;
  std::string companyName;
  // Names lower-cased; enumerated in name order.
  std::map<std::string, std::string> properties;
  std::string roles;

  // Every field back to its default but the server flag: a new login,
  // passed or failed, never carries an earlier login's roles or
  // properties.
  void Reset();
  // 0 for a null source. The proxy settings come only when the source's
  // are complete; the roles never.
  int CopyFrom(const CLinkLoginInfo* source);
};

}  // namespace WexCom
}  // namespace TorvikServer
