// Notices the status server fans out because only it knows where each
// user's sessions are: a user's changed information to the user's online
// subscribers (806 in, 807 out), an extended notice to a list of users (774
// in, 818 out or a push), a community notice to every online user of a
// tenant (776 in, 833 out), an organisation change likewise (831), and the
// lay-out of a user's mobile session (810 to its login server, or a push).
#pragma once

#include <string>

#include "NetMsgHandler.h"

namespace TorvikServer {
namespace VOStatusServer {

class NteUserInfoHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class NteExtntyHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class NteComntyHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 private:
  std::string body_;
};

class NteOrgChangedHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};

class LayMobOutHandler : public NetMsgHandler {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
  // Takes the user's first online mobile session offline: a push-kept
  // device "4" gets a "lay out" push, any other online mobile session a
  // sign-off notice 810 at its login server.
  void layOutMobileSession(const std::string& tenantId, const std::string& userId,
                           const UserDataCachePtr& user);
};

}  // namespace VOStatusServer
}  // namespace TorvikServer
