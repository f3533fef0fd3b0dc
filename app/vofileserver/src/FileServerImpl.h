// The file server's start-up: system.ini, its own settings, the databases
// and the system data, the log, then the command table and the listener,
// whose connections each run their frames in arrival order.
#pragma once

#include <memory>

#include "common/BackendServerImpl.h"

namespace TorvikServer {
namespace VoFileServer {

class FileServerImpl : public WexCommon::BackendServerImpl {
 public:
  FileServerImpl();
  ~FileServerImpl() override;

 protected:
  void readOwnKeys() override;
  bool registerHandlers() override;
  bool asyncDispatch() const override { return false; }
  // The file server opens no links of its own.
  bool readEdgeConnections() override { return true; }
  // Before the listener opens, the rows a crash or kill of the last run
  // left in "1" become resumable, so no client meets them stuck.
  void openListeners() override;
  // Running uploads are saved as resumable, as on a lost link.
  void afterStop() override;

 private:
  // Ends idle transfers, a few times per idle period.
  void scheduleIdleSweep();
  struct Sweep;
  std::shared_ptr<Sweep> sweep_;
};

using FileServer = WexCommon::ServerFacade<FileServerImpl>;

}  // namespace VoFileServer
}  // namespace TorvikServer
