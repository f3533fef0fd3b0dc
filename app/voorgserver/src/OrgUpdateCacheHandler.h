// The administration's cache-change commands (1000-1005, 1024-1037,
// 1056-1070), which arrive on the API server's link after it changed the
// databases: each applies the change to the caches, records directory
// changes in the change log where the command says so and answers with the
// result as a positional parameter (0 done, 220 not) of a plain reply.
// After a change of the system or of a tenant's settings every login
// server is told with notice 814.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrgHandler.h"

namespace TorvikServer {
namespace VOOrgServer {

class OrgUpdateCacheHandler : public OrgHandler {
 public:
  OrgUpdateCacheHandler() : OrgHandler(WexCommon::ErrorReplyForm::Plain) {}

  // Every code the handler serves, in registration order.
  static const std::vector<uint16_t>& Codes();
  // The tenant a cache-change command names, as given (its first
  // parameter, or the SSID header of 1058); empty for the commands of the
  // system data (and any other frame). The command's share of the handler
  // threads is its tenant's.
  static std::string TenantOf(const WexNetIO::RequestBuffer& request);

  // Notice 814 with the message key and the flags of one tenant (all for an
  // empty id) on one link of every login server.
  bool BroadcastSysConfig(const std::string& ssid);

 protected:
  // A command that changes a tenant's directory runs under the tenant's
  // maintenance lock; while another holds it (a rebuild), the command waits
  // in the lock's queue, holding no thread.
  void Work() override;

 private:
  void HandleUpdateCache();
  // The answer: the request's command and sequence, flag 0, the parameters.
  void answer(const std::vector<std::string>& params);
  static std::string result(bool ok) { return ok ? "0" : "220"; }

  void HandleUpdateSaas();
  void HandleRecord(uint16_t command);
  void HandleRelation(bool adding);
  void HandleUpdateEmpRelation();
  void HandleUpdateAddin(bool remove);
  void HandleUpdateSaasCache();
  void HandleUpdateOrgUserOrder();
  void HandleUpdateSysTokenInfo();
  void HandleUpdateUpgrade();
  void HandleUpdatePosition();
  void HandleResetUserDevice();
  void HandleUpdateAddinRoleAce();
  void HandleUpdateBrand();
  void HandleUpdateTimeTask();
  void HandleUpdateApp(bool remove);
  void HandleUpdateSecLevel();
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
