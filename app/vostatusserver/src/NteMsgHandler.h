// The last step of a notice a login server could not deliver: the notice
// goes on, unchanged but for _direct_trans_ "1", to the login server that
// holds the receiver's session of the named platforms, or becomes a mobile
// push, or is dropped. Nothing is ever sent back on the link it came in on.
#pragma once

#include <cstdint>
#include <string>

#include "NetMsgHandler.h"

namespace TorvikServer {
namespace VOStatusServer {

class NteMsgHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  void routeNoticeToReceiver(const std::string& serverName);

 private:
  bool messageNotice() const;  // 800, 804
  bool callNotice() const;     // 821 to 825
  // The push-server push of the notice, then for 800 and 804 the JPush push.
  void pushOffline();
};

// The bits of _resource_type_ and their platform words.
struct PlatformBit {
  int bit;
  const char* platform;
};
constexpr PlatformBit kPlatformBits[] = {{1, "pc"}, {2, "mob"}, {4, "web"}};

}  // namespace VOStatusServer
}  // namespace TorvikServer
