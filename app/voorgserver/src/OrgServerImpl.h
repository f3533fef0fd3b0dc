// The organisation server's start-up: the database settings (system.ini),
// its own settings (voorgserver.conf), the log file, then the databases,
// the system data and every tenant's directory, the command table, the
// listener and the scheduled tasks; a 6-hour reload of all of it and a
// 120-second sweep of old QR-login codes. It opens no links of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/steady_timer.hpp>

#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VOOrgServer {

class OrgServerImpl : public WexCommon::ServerImpl {
 public:
  OrgServerImpl();
  ~OrgServerImpl() override;

  bool InitDBConfigs();
  bool InitConfigs();
  bool InitDBConnection();

 protected:
  // Its handlers read and write the databases, and the password checks
  // post to web servers and bind to directories.
  bool handlersBlock() const override { return true; }
  std::vector<StartStep> startSteps() override;
  void readOwnKeys() override;
  bool readEdgeConnections() override { return true; }
  bool registerHandlers() override;
  void openListeners() override;
  void afterStop() override;

 private:
  // Runs the work every period until the timer is cancelled.
  void arm(boost::asio::steady_timer& timer, std::chrono::milliseconds period, std::function<void()> work);

  std::unique_ptr<boost::asio::steady_timer> reloadTimer_;
  std::unique_ptr<boost::asio::steady_timer> maintainTimer_;
};

using Server = WexCommon::ServerFacade<OrgServerImpl>;

}  // namespace VOOrgServer
}  // namespace TorvikServer
