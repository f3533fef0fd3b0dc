// The message server's handler base: the shared handler base with the
// server's error-reply forms, its caches and its tables, and the checks
// every handler's entry makes before the work.
#pragma once

#include <cstddef>
#include <string>

#include "MessageDB.h"
#include "common/HandlerCommon.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

class DataCacheManager;

using WexCommon::ErrorForm;

class MsgHandlerBase : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override;

 protected:
  explicit MsgHandlerBase(ErrorForm form);

  // The first steps of every entry: a null request is logged (nullLog, when
  // given) and dropped; the request is attached; one the parser marked as
  // broken is logged (stateLog) and answered with 220. False: nothing more
  // to do.
  bool enter(const WexNetIO::RequestBufferPtr& request, const char* nullLog, const char* stateLog);

  DataCacheManager& dataCache() const;
  MessageDB& messageDB() const;

 private:
  ErrorForm form_;
};

}  // namespace VOMessageServer
}  // namespace TorvikServer
