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
  // bit: the platform bit of _resource_type_ the notice is routed for, 0
  // when it is routed by _platform_ (a mask without platform bits);
  // receiver: the cached receiver whose platform bit it is.
  void routeNoticeToReceiver(const std::string& serverName, int bit = 0,
                             const UserDataCache* receiver = nullptr);

 private:
  bool messageNotice() const;  // 800, 804
  bool callNotice() const;     // 821 to 825
  // The push-server push of the notice, then for 800 and 804 the JPush push.
  void pushOffline();
  // The mobile platform of a receiver held by a login server: each mobile
  // session that is online and not kept only for pushes gets the notice
  // from its login server; the sessions that are not reachable so are
  // pushed.
  void routeToMobile(const UserDataCache& receiver);
  // The push decision for a receiver whose mobile sessions are not online.
  void pushToAbsentMobile(const UserDataCache* receiver);
  // A copy with _direct_trans_ "1" to the login server; routed for one
  // platform bit, the copy names that platform alone, so a login server that
  // holds several of the receiver's platforms delivers each one once.
  void forwardTo(const std::string& serverName, int bit);
};

// The bits of _resource_type_ and their platform words.
struct PlatformBit {
  int bit;
  const char* platform;
};
constexpr int kMobileBit = 2;
constexpr PlatformBit kPlatformBits[] = {{1, "pc"}, {kMobileBit, "mob"}, {4, "web"}};

}  // namespace VOStatusServer
}  // namespace TorvikServer
