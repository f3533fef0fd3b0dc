/*
 * Handles requests to reload or remove one tenant in DBManager, named by the first parameter. A
 * failure code goes back as an error reply; success echoes the command and sequence with error
 * flag 0.
 */
#include "common/TenantCacheHandler.h"

#include "common/DBManager.h"

namespace TorvikServer {
namespace WexCommon {

void ApiUpdateSassCacheHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  // A refused request ends here, before a parameter is read or DBManager is touched.
  if (!acceptRequest(request)) return;
  const std::string ssid = getParam(0);
  int32_t code = 0;
  if (request->command_ == 1004) {
    code = DBManager::instance().reloadTenant(ssid);
  } else if (request->command_ == 1005) {
    code = DBManager::instance().removeTenant(ssid);
  } else {
    code = 220;
  }
  if (code != DBManager::kTenantOk) {
    sendErrorReply(code);
    return;
  }
  setCommand(request->command_);
  setSequence(request->sequence_);
  setErrorFlag(0);
  sendResponse();
}

}  // namespace WexCommon
}  // namespace TorvikServer
