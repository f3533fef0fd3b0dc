#include "RequestLanes.h"

#include <cstdint>

#include "OrgSettings.h"
#include "OrgUpdateCacheHandler.h"
#include "common/BackendStart.h"
#include "common/SysDataMgr.h"
#include "common/TextHelpers.h"
#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace VOOrgServer {

namespace {

constexpr uint16_t kLogin = 8;
constexpr uint16_t kSmsCode = 32;
constexpr uint16_t kSmsLoginCode = 35;
constexpr uint16_t kScanCode = 265;
// The login's parameters: login, tenant name, ...
constexpr std::size_t kLoginTenantParam = 1;

// The lane of the requests for a code before a login: of no tenant, and
// apart from the requests of no tenant.
const std::string& codeRequestLane() {
  static const std::string lane = std::string(1, WexNetIO::kNoTenantLaneMark) + "no tenant asking for a code";
  return lane;
}

}  // namespace

std::string RequestLaneOf(const WexNetIO::RequestBuffer& request) {
  switch (request.command_) {
    case kSmsCode:
    case kSmsLoginCode:
    case kScanCode:
      return codeRequestLane();
    default:
      break;
  }
  std::string key = OrgUpdateCacheHandler::TenantOf(request);
  if (!key.empty()) {
    WexCommon::ToUpperInPlace(key);
    return key;
  }
  key = WexCommon::tenantPartition(request);
  if (!key.empty() || request.command_ != kLogin) return key;
  // As the login handler finds the tenant: "default" in the single-tenant
  // mode; an unknown name goes with the requests of no tenant.
  const std::string name = OrgSettings::instance().defaultMode == 1
                               ? std::string("default")
                               : request.params_.size() > kLoginTenantParam ? request.params_[kLoginTenantParam]
                                                                            : std::string();
  if (name.empty()) return std::string();
  key = WexCommon::SysDataMgr::instance().GetSysSaasIDByName(name);
  WexCommon::ToUpperInPlace(key);
  return key;
}

}  // namespace VOOrgServer
}  // namespace TorvikServer
