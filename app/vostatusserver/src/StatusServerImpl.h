// The status server's start-up: the framework's sequence with the status
// server's identity, its push settings, its command table and its push
// workers, which stop with it.
#pragma once

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VOStatusServer {

class StatusServerImpl : public WexCommon::ServerImpl {
 public:
  StatusServerImpl();

 protected:
  void readOwnKeys() override;
  bool registerHandlers() override;
  void afterStop() override;
};

using Server = WexCommon::ServerFacade<StatusServerImpl>;

}  // namespace VOStatusServer
}  // namespace TorvikServer
