// The message server's start-up: the database settings (system.ini), its
// own settings (vomessageserver.conf) and peers (edgeconnection.xml), the
// databases with the tenant and server tables, the log file, then the
// command table, the listener and the edge links to the status and
// organisation servers.
#pragma once

#include <cstdint>

#include "common/BackendServerImpl.h"

namespace TorvikServer {
namespace VOMessageServer {

class MessageServerImpl : public WexCommon::BackendServerImpl {
 public:
  MessageServerImpl();

 protected:
  void readOwnKeys() override;
  bool registerHandlers() override;
  // The edge links, then the first tick of the mass queue.
  void startEdgeLinks() override;

 private:
  uint64_t cacheCapacity_ = 0;
  uint64_t cacheBytes_ = 0;
};

using Server = WexCommon::ServerFacade<MessageServerImpl>;

}  // namespace VOMessageServer
}  // namespace TorvikServer
