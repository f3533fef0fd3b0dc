// The push server's start-up: system.ini, its own settings, the log, the
// databases with the system and tenant data, the certificate promotion and
// the push queues, then the command table and the listener.
#pragma once

#include <vector>

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VoPushServer {

class PushServerImpl : public WexCommon::ServerImpl {
 public:
  PushServerImpl();
  ~PushServerImpl() override;

  bool InitDBConfigs();
  bool InitDBConnection();
  bool initIosPushMsg();
  // One queue for the root and one for every folder below each tenant
  // folder; none without a root.
  void InitPushQueues();

 protected:
  // Its handlers read and write the tenants' databases.
  bool handlersBlock() const override { return true; }
  std::vector<StartStep> startSteps() override;
  void readOwnKeys() override;
  bool registerHandlers() override;
  // The push server opens no links of its own.
  bool readEdgeConnections() override { return true; }
  void afterStop() override;
};

using Server = WexCommon::ServerFacade<PushServerImpl>;

}  // namespace VoPushServer
}  // namespace TorvikServer
