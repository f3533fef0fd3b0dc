#include "MsgHandlerBase.h"

#include "DataCacheManager.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOMessageServer {

MsgHandlerBase::MsgHandlerBase(ErrorForm form) : form_(form) {}

void MsgHandlerBase::sendErrorReply(int code) {
  switch (form_) {
    case ErrorForm::Plain: sendKeepingErrorReply(code); break;
    case ErrorForm::Fresh: sendResettingErrorReply(code); break;
    case ErrorForm::None: break;
  }
}

bool MsgHandlerBase::enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog,
                           const char* stateLog) {
  if (!request) {
    if (nullLog) utils_->writeLog(WexUtils::ERROR, "%1%", nullLog);
    return false;
  }
  if (request->state_ == WexNetIO::kRequestStateError && stateLog)
    utils_->writeLog(WexUtils::ERROR, "%1%", stateLog);
  return acceptRequest(request);
}

DataCacheManager& MsgHandlerBase::dataCache() const { return DataCacheManager::instance(); }

MessageDB& MsgHandlerBase::messageDB() const {
  static MessageDB db;
  return db;
}

}  // namespace VOMessageServer
}  // namespace TorvikServer
