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

// How a handler class answers its errors: the reply as it stands with the
// code last (plain), a fresh reply with the code alone (fresh), or not at
// all (none). Every form uses the request's command and sequence and flag 1.
enum class ErrorForm { Plain, Fresh, None };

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
