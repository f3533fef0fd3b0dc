// The start-up of the backends with a database, in the order they share:
// the database settings (system.ini), the server's own settings, the system
// database with the tenant and server tables (which may give the listening
// port) and one database per tenant, then the log file; the server proper
// follows as in every server (ServerImpl). The databases open before the log
// file exists, so their failures are reported on the console.
#pragma once

#include <string>
#include <vector>

#include "common/ServerImpl.h"
#include "common/SysDataMgr.h"

namespace TorvikServer {
namespace WexCommon {

class BackendServerImpl : public ServerImpl {
 public:
  // options: what this server reads of the system database.
  BackendServerImpl(const ServerIdentity& identity, const SysDataOptions& options);

  // system.ini into the system-data cache's settings; false when the file
  // is missing or unreadable.
  bool InitDBConfigs();
  // InitBackendDatabases: the system database, the tenant and server
  // tables, the tenant databases, each only after the one before
  // succeeded; then the tenants' shares of the handler threads.
  bool InitDBConnection();

 protected:
  // Their handlers read and write the tenants' databases and files.
  bool handlersBlock() const override { return true; }
  std::vector<StartStep> startSteps() override;
  // The settings step; a server that needs more than the shared reading
  // (a settings file that must exist) puts its own here.
  virtual bool InitConfigs() { return initConfigs(); }
};

}  // namespace WexCommon
}  // namespace TorvikServer
