// What the login server learns from the organisation server: the servers to
// link to (reply to 117) and the tenants' flags and the message key (reply
// to 118 and notice 814).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LoginHandlerBase.h"

namespace TorvikServer {
namespace VOLoginServer {

// One server of the organisation server's list.
struct ListedServer {
  std::string id;
  std::string host;
  std::string type;
  uint16_t port = 0;
  int32_t connections = 3;
};

// The servers of a server-list document that the login server links to
// (file servers are reached through the edge-connection list only); false
// when the text is not an XML document with a root element.
bool parseServerList(const std::string& body, std::vector<ListedServer>& out);
// Applies a tenant-flags text ("ssid=..;sflag=..;cflag=..;msgencrypt=.."
// entries joined by "|") to the server's tenant table.
void applyTenantFlags(const std::string& saasflags);
// Installs the message key sent enciphered by the organisation server.
void applyMessageKey(const std::string& encipheredKey);

class EdgeGetServerConfigHandle : public LoginHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeGetSysConfigHandle : public LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class EdgeNteSysConfigHandle : public LoginHandlerBase {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace VOLoginServer
}  // namespace TorvikServer
