// The organisation server's handler base: the shared handler base with the
// class's error-reply form and the managers the handlers work with. The
// command table builds one handler on the stack per request and calls
// HandleMessage: the request is attached, one that did not parse is
// answered with 220 in the class's form, and the class's work runs.
#pragma once

#include <string>

#include "common/HandlerCommon.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexCommon {
class SysDataMgr;
class DBManager;
}
namespace VOOrgServer {

class UserMgr;
class OrgSettings;

class OrgHandler : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendErrorReplyIn(form_, code); }
  void ReplyError(int code) { sendErrorReply(code); }
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);

 protected:
  explicit OrgHandler(WexCommon::ErrorReplyForm form) : form_(form) {}
  // The class's work, on an attached request that parsed.
  virtual void Work() = 0;
  // The answer's start: the request's command and sequence, flag 0.
  void beginReply();
  // Positional parameters the request carries.
  std::size_t paramCount() const;

  static UserMgr& users();
  static WexCommon::SysDataMgr& sysData();
  static WexCommon::DBManager& db();
  static OrgSettings& org();

 private:
  WexCommon::ErrorReplyForm form_;
};

}  // namespace VOOrgServer
}  // namespace TorvikServer
