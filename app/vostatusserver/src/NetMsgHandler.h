// Mobile pushes of a notice: through the push server (command 900 on the
// status server's link to a server of type "7", for device type "4") and
// through Huawei push or JPush (device type "5"). Each routine finds the
// receiver's push registration itself and does nothing without one.
#pragma once

#include <string>

#include "StatusHandlerBase.h"
#include "UserDataCacheMgr.h"

namespace TorvikServer {
namespace VOStatusServer {

// The alert text used when a notice has no Subject.
extern const char* const kDefaultAlert;

// The alert of a new-message notice 800 (parameter 3 ":" subject) or a
// group-message notice 804 (parameter 1 "-" parameter 5 ":" subject).
std::string messageAlert(const WexNetIO::RequestBuffer& notice, const std::string& subject);
// The alert of an audio/video notice: parameter 4 ":" subject for 822 and
// 823, the subject alone for the others.
std::string callAlert(const WexNetIO::RequestBuffer& notice, const std::string& subject);
// Who sent the notice: parameter 1 of 800, parameter 3 of 804, 822 and 823.
std::string noticeSender(const WexNetIO::RequestBuffer& notice);

class NetMsgHandler : public StatusHandlerBase {
 public:
  // New-message and group-message notices (800, 804): badge "+1", no push
  // to the sender himself.
  void PushNteMsgToIOS();
  // Audio/video notices (821 to 825), with the device type "5"
  // registration: badge "0".
  void PushAVMsgToIOS();
  // A given text to the user's device type "4" registration: badge "0".
  void PushMsgToIOS(const std::string& tenantId, const std::string& userId,
                    const std::string& text);
  // New-message and group-message notices to the device type "5"
  // registration, on the push workers; no push to the sender himself.
  void PushNteMsgToJPush();

 private:
  // The user's registration of the device type; false without one, and,
  // with a log line naming the routine, without push id or bundle id.
  bool registration(const std::string& tenantId, const std::string& userId,
                    const char* deviceType, const char* routine, PushInfo& push);
  // Command 900 to the push server, untracked.
  void sendPush(const PushInfo& push, const std::string& badge, const std::string& tenantId,
                const std::string& userId, const std::string& alert);
  std::string subjectOr(const char* fallback) const;
  // Whether the user sent the notice himself: nobody is pushed about his
  // own message.
  bool ownNotice(const std::string& userId) const;
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
