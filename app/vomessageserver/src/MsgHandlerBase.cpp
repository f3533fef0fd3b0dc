#include "MsgHandlerBase.h"

#include "DataCacheManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

MsgHandlerBase::MsgHandlerBase(ErrorForm form) : form_(form) {}

void MsgHandlerBase::sendErrorReply(int code) { sendErrorReplyInForm(form_, code); }

bool MsgHandlerBase::enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog,
                           const char* stateLog) {
  return acceptRequestLogged(request, nullLog, stateLog);
}

DataCacheManager& MsgHandlerBase::dataCache() const { return DataCacheManager::instance(); }

MessageDB& MsgHandlerBase::messageDB() const {
  static MessageDB db;
  return db;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
