/*
 * Takes a request through its checks to the handler class's Work and supplies the reply start and
 * the managers. A null request ends silently, and one that acceptRequest turns down never reaches
 * Work.
 */
#include "OrgHandler.h"

#include "OrgSettings.h"
#include "UserMgr.h"
#include "common/DBManager.h"
#include "common/SysDataMgr.h"

namespace TorvikServer {
namespace VOOrgServer {

void OrgHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!request) return;
  if (!acceptRequest(request)) return;
  Work();
}

void OrgHandler::beginReply() {
  setCommand(getCommand());
  setSequence(getSequence());
  setErrorFlag(0);
}

// Zero when no request is attached, so the count can be asked before one arrives.
std::size_t OrgHandler::paramCount() const { return request_buffer_ ? request_buffer_->params_.size() : 0; }

UserMgr& OrgHandler::users() { return UserMgr::instance(); }
WexCommon::SysDataMgr& OrgHandler::sysData() { return WexCommon::SysDataMgr::instance(); }
WexCommon::DBManager& OrgHandler::db() { return WexCommon::DBManager::instance(); }
OrgSettings& OrgHandler::org() { return OrgSettings::instance(); }

}  // namespace VOOrgServer
}  // namespace TorvikServer
