/*
 * Supplies the start-up steps of a backend server, each pairing a progress text and an error text
 * with the action to run.
 */
#include "common/BackendServerImpl.h"

#include "common/BackendStart.h"
#include "common/SystemIni.h"

namespace TorvikServer {
namespace WexCommon {

BackendServerImpl::BackendServerImpl(const ServerIdentity& identity, const SysDataOptions& options)
    : ServerImpl(identity) {
  // Set in the constructor so that the options are in place before a start step loads anything
  // into SysDataMgr.
  SysDataMgr::instance().SetOptions(options);
}

// The settings come before the connection because InitBackendDatabases reads SysDataMgr. The
// lambdas hold this, so the list must not outlive the server.
std::vector<ServerImpl::StartStep> BackendServerImpl::startSteps() {
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return InitConfigs(); }},
      {"InitDBConnection loading....", "initDBConnection error", [this] { return InitDBConnection(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
  };
}

bool BackendServerImpl::InitDBConfigs() { return LoadSystemIni(config_->configPath, SysDataMgr::instance()); }

bool BackendServerImpl::InitDBConnection() { return InitBackendDatabases(); }

}  // namespace WexCommon
}  // namespace TorvikServer
