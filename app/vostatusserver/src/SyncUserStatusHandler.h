// A login server's list of every session it holds (773), sent when the
// status server asks for it in the answer to the login server's edge login.
// The list stands for all of that server's sessions: it adds and updates
// what it lists and ends what it leaves out.
#pragma once

#include <cstdint>
#include <string>

#include "StatusHandlerBase.h"

namespace TorvikServer {
namespace VOStatusServer {

class SyncUserStatusHandler : public StatusHandlerBase {
 public:
  // Its error reply starts from an empty reply.
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  void HandlerSyncUserStatus();
  // Applies the document of the login server; false when it had no root
  // element (nothing applied, nothing ended).
  bool SyncUserStatus(const std::string& serverName, int64_t listTime, const std::string& xml);
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
