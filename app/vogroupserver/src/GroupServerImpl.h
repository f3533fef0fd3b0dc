// The group server's start-up, in its fixed order: the database settings
// (system.ini), its own settings (vogroupserver.conf), the databases with the
// tenant and server tables (which give the listening port), the log file,
// then the command table and the listener. Both settings files must exist.
// The group server opens no links of its own: login servers and the API
// server link to it, so it reads no edge-connection list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/BackendServerImpl.h"

namespace TorvikServer {
namespace VOGroupServer {

class GroupServerImpl : public WexCommon::BackendServerImpl {
 public:
  GroupServerImpl();

 protected:
  bool InitConfigs() override;
  void readOwnKeys() override;
  bool readEdgeConnections() override { return true; }
  bool registerHandlers() override;

 private:
  std::string version_;
  uint64_t cacheCapacity_ = 0;
  uint64_t cacheBytes_ = 0;
};

using Server = WexCommon::ServerFacade<GroupServerImpl>;

}  // namespace VOGroupServer
}  // namespace TorvikServer
