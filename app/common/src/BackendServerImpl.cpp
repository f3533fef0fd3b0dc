#include "common/BackendServerImpl.h"

#include <algorithm>

#include "common/BackendStart.h"
#include "common/SystemIni.h"
#include "common/TextHelpers.h"
#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace WexCommon {

BackendServerImpl::BackendServerImpl(const ServerIdentity& identity, const SysDataOptions& options)
    : ServerImpl(identity) {
  SysDataMgr::instance().SetOptions(options);
}

std::vector<ServerImpl::StartStep> BackendServerImpl::startSteps() {
  return {
      {"InitDBConfigs loading....", "initDBConfigs error", [this] { return InitDBConfigs(); }},
      {"InitConfigs loading....", "initConfigs error", [this] { return InitConfigs(); }},
      {"InitDBConnection loading....", "initDBConnection error", [this] { return InitDBConnection(); }},
      {"InitLogger loading....", "initLogger error", [this] { return initLogger(); }},
  };
}

bool BackendServerImpl::InitDBConfigs() { return LoadSystemIni(config_->configPath, SysDataMgr::instance()); }

std::string tenantPartition(const WexNetIO::RequestBuffer& request) {
  auto it = request.headers_.find("_ssid_");
  if (it == request.headers_.end()) return std::string();
  std::string key = it->second;
  ToUpperInPlace(key);
  return key;
}

bool BackendServerImpl::InitDBConnection() {
  if (!InitBackendDatabases()) return false;
  // A tenant whose database hangs then holds only its share of the threads
  // that wait on databases, and the other tenants' requests find the rest.
  const DbSettings settings = SysDataMgr::instance().GetDbSettings();
  netio_->setHandlerPartitions(tenantPartition,
                               static_cast<unsigned>(std::min<uint64_t>(settings.tenantthreadshare, 100)),
                               static_cast<std::size_t>(settings.tenantwaitlimit));
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
