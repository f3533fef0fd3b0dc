// The watchdog's start-up: the framework's sequence with the watchdog's
// names and keys, no edge links, the extra step that reads the
// install-state file, and the restart timer armed once the listener is open.
#pragma once

#include <memory>
#include <string>

#include "StartServer.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VoWatchDogServer {

class WatchDogServerImpl : public WexCommon::ServerImpl {
 public:
  WatchDogServerImpl();
  ~WatchDogServerImpl() override;

  // Reads imserver_install.conf of the conf folder into the service table;
  // false when the file cannot be opened.
  bool InitServerInfoMgr();
  // The install-state file's path.
  std::string installStateFile() const;
  // The Version key ("5.0" by default).
  const std::string& version() const { return version_; }

 protected:
  // Its start and stop commands wait for the services they start and stop.
  bool handlersBlock() const override { return true; }
  std::vector<StartStep> startSteps() override;
  void readOwnKeys() override;
  bool readEdgeConnections() override { return true; }
  bool registerHandlers() override;
  // The watchdog opens no edge links; what starts after its listener is the
  // restart timer.
  void startEdgeLinks() override;
  void afterStop() override;

 private:
  std::string version_;
  std::unique_ptr<StartServer> startServer_;
};

using Server = WexCommon::ServerFacade<WatchDogServerImpl>;

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
