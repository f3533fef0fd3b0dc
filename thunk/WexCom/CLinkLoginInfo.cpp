/*
 * Empties a login record for the next login, or merges another record into it field by field.
 */
#include "CLinkLoginInfo.h"

namespace TorvikServer {
namespace WexCom {

void CLinkLoginInfo::Reset() {
  // Saved first, because the assignment of a fresh record below overwrites the flag too.
  const int32_t flag = serverFlag;
  *this = CLinkLoginInfo();
  serverFlag = flag;
}

int CLinkLoginInfo::CopyFrom(const CLinkLoginInfo* source) {
  if (!source) return 0;
  serverFlag = source->serverFlag;
  userId = source->userId;
  loginName = source->loginName;
  userName = source->userName;
  password = source->password;
  passwordType = source->passwordType;
  connectType = source->connectType;
  loginFlag = source->loginFlag;
  server = source->server;
  serverPort = source->serverPort;
  serverId = source->serverId;
  level = source->level;
  companyName = source->companyName;
  // A merge, not a replacement: names only this record holds stay, and names in both take the
  // source's value.
  for (const auto& p : source->properties) properties[p.first] = p.second;
  // An incomplete source leaves this record's own proxy fields as they were; a proxy server with
  // port 0, for example, copies none of the six.
  if (source->useProxy != 0 && !source->proxyServer.empty() && source->proxyPort != 0) {
    useProxy = source->useProxy;
    proxyType = source->proxyType;
    proxyServer = source->proxyServer;
    proxyPort = source->proxyPort;
    proxyUser = source->proxyUser;
    proxyPassword = source->proxyPassword;
  }
  return 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
