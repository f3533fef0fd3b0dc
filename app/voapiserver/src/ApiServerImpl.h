// The API server's start-up: the database settings, the settings file, the
// system database (tenants, servers, administrators), the log file, then
// the handlers, the text protocol's TCP listener and UDP endpoint, the edge
// links to the backends as server type "10", and the timer that reads the
// administrators again.
#pragma once

#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "common/HandlerCommon.h"
#include "common/ServerImpl.h"

namespace TorvikServer {
namespace VoApiServer {

class ApiServerImpl : public WexCommon::ServerImpl {
 public:
  ApiServerImpl();
  ~ApiServerImpl() override;

  // system.ini of the conf folder into the database settings.
  bool InitDBConfigs();
  // The system database's pool, then its tenants, servers and administrators.
  bool InitDBConnection();

 protected:
  // Every client request crosses this server: a link per thread to each
  // backend keeps a request and its reply on the thread that handles it.
  int32_t linksTo(const WexUtils::EdgeConnectionInfo& entry) const override {
    return WexCommon::linksPerPeer(entry.num);
  }
  std::vector<StartStep> startSteps() override;
  void readOwnKeys() override;
  bool registerHandlers() override;
  void openListeners() override;
  WexNetIO::EdgeRequestTimeOutCallBack edgeTimeOutCallback() const override;
  void startEdgeLinks() override;
  void afterStop() override;

 private:
  void armAdminReload();
  void reloadAdmins();
  // Logs how many administrators keep a clear password, when that changed.
  void reportClearPasswords();

  std::unique_ptr<boost::asio::steady_timer> adminTimer_;
  std::size_t clearPasswords_ = static_cast<std::size_t>(-1);
};

using Server = WexCommon::ServerFacade<ApiServerImpl>;

}  // namespace VoApiServer
}  // namespace TorvikServer
