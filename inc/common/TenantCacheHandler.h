// The tenant cache commands of the backends that keep only the tenant table
// (message, group, file and push servers), sent by the API server after a
// tenant changed or went.
#pragma once

#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace WexCommon {

// Command 1004 reloads one tenant (its sys_saas row into the cache, its
// database pool opened), 1005 drops it from the cache (its pool stays);
// parameter 0 names the tenant. Answered with the command and sequence and
// no parameters, or in the keeping form with 201 (no tenant id, no sys_saas
// row) or 501 (the tenant's pool did not open); any other command gets 220.
class ApiUpdateSassCacheHandler : public HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

}  // namespace WexCommon
}  // namespace TorvikServer
