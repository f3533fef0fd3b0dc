// The status server's command table: which handler serves each command, on
// which kind of link (type 0 the links other servers opened here, type 1
// the links this server opened), and which servers may send it.
#pragma once

#include <string>

#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace VOStatusServer {

class HandlerManager {
 public:
  static HandlerManager& instance();

  // Registers every row; each registration is made even after one failed,
  // and the result is true only when all of them took. A second run is
  // refused (the codes are taken).
  bool RegisterHandlers();

 private:
  HandlerManager() = default;
  bool RegisterPassiveHandlers();
  bool registered_ = true;
};

// The edge login of another server (16 on an accepted link). A login
// server's link is answered with "syncstatus" "1" when its name was not
// met since start, or when none of its other links is alive (it restarted,
// and what it held before is stale): it then sends its whole list (773).
class EdgeConnectLoginHandler : public WexCommon::EdgeLoginHandle {
 protected:
  void addToAnswer(const std::string& serverName, const std::string& serverType) override;
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
