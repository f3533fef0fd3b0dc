/*
 * Decides where an undelivered notice goes next. HandleMessage() looks up the receiver and routes
 * by the bits of _resource_type_ if one of the three platform bits is set, otherwise by the
 * _platform_ header. routeNoticeToReceiver() then forwards to the named login server or falls back
 * to a push, and sends the mobile bit through routeToMobile(), which looks at both mobile sessions
 * itself. The push routines read request_buffer_, so it must be set before any routing starts.
 */
#include "NteMsgHandler.h"

#include <cstdlib>

#include "StatusLists.h"

namespace TorvikServer {
namespace VOStatusServer {

bool NteMsgHandler::messageNotice() const {
  const uint16_t c = request_buffer_->command_;
  return c == 800 || c == 804;
}

bool NteMsgHandler::callNotice() const {
  const uint16_t c = request_buffer_->command_;
  return c >= 821 && c <= 825;
}

void NteMsgHandler::pushOffline() {
  if (messageNotice()) PushNteMsgToIOS();
  if (callNotice()) PushAVMsgToIOS();
  if (messageNotice()) PushNteMsgToJPush();
}

void NteMsgHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  // No reply is ever bound to the notice's link: a notice is not answered,
  // not even when it did not parse.
  request_buffer_ = request;
  if (!request || request->state_ == WexNetIO::kRequestStateError) return;
  if (!fromVerifiedLink()) return;
  const std::string key = getProperty("_userid_") + "@" + getProperty("_ssid_");
  const std::string platform = getProperty("_platform_");
  // A missing or non-numeric header gives 0, which leads to routing by _platform_.
  const int mask = std::atoi(getProperty("_resource_type_").c_str());
  const UserDataCachePtr receiver = UserDataCacheMgr::instance().GetUserDataCache(key);
  if (!receiver) {
    // Without a cached receiver there are no sessions to check, so the mobile bit alone decides on
    // a push.
    if (mask & kMobileBit) pushOffline();
    return;
  }
  if (mask & 7) {
    // Each set bit is routed on its own: a mask of 6 gives one pass for "mob" and one for "web",
    // each with its own login server.
    for (const PlatformBit& b : kPlatformBits)
      if (mask & b.bit)
        routeNoticeToReceiver(loginServerOfPlatform(receiver.get(), b.platform), b.bit, receiver.get());
    return;
  }
  if (!platform.empty()) {
    const auto s = receiver->sessions.find(platform);
    routeNoticeToReceiver(s == receiver->sessions.end() ? std::string() : s->second.loginServer);
    return;
  }
  routeNoticeToReceiver(std::string());
}

void NteMsgHandler::routeNoticeToReceiver(const std::string& serverName, int bit,
                                          const UserDataCache* receiver) {
  if (serverName.empty()) {
    // No login server holds a session for this route. The test reads the notice's own _platform_,
    // not the bit being routed.
    if (getProperty("_platform_") == "4") pushOffline();
    return;
  }
  if (bit == kMobileBit && receiver) {
    routeToMobile(*receiver);
    return;
  }
  forwardTo(serverName, bit);
}

void NteMsgHandler::routeToMobile(const UserDataCache& receiver) {
  std::string sentTo;
  for (const char* type : {"4", "5"}) {
    const auto s = receiver.sessions.find(type);
    if (s == receiver.sessions.end()) continue;
    const PlatformSession& session = s->second;
    // A session with pushKept set counts as not online here even at status "1";
    // pushToAbsentMobile() deals with it.
    const bool online = !session.status.empty() && session.status != "0" && !session.pushKept;
    // Both mobiles at one login server: its copy reaches both.
    if (!online || session.loginServer.empty() || session.loginServer == sentTo) continue;
    forwardTo(session.loginServer, kMobileBit);
    sentTo = session.loginServer;
  }
  // Runs even after a copy was forwarded, since one mobile may be online while the other is not;
  // the conditions there sort out which session is pushed.
  pushToAbsentMobile(&receiver);
}

void NteMsgHandler::pushToAbsentMobile(const UserDataCache* receiver) {
  auto sessionOf = [receiver](const char* type) -> const PlatformSession* {
    const auto s = receiver->sessions.find(type);
    return s == receiver->sessions.end() ? nullptr : &s->second;
  };
  const PlatformSession* mobile = sessionOf("4");
  const PlatformSession* pc = sessionOf("1");
  const PlatformSession* other = sessionOf("5");
  const std::string pcStatus = pc ? pc->status : std::string();
  // A PC with no session, an empty status, "0" or "4" does not hold back the push; any other
  // status, such as "1", does.
  const bool pcAway = pcStatus.empty() || pcStatus == "0" || pcStatus == "4";
  if (mobile && mobile->status == "1" && mobile->pushKept && pcAway) {
    if (messageNotice()) PushNteMsgToIOS();
    if (callNotice()) PushAVMsgToIOS();
  }
  if (other && other->status == "0" && pcAway && messageNotice()) PushNteMsgToJPush();
}

void NteMsgHandler::forwardTo(const std::string& serverName, int bit) {
  WexNetIO::ResponseBufferPtr frame = copyFrame(*request_buffer_);
  setHeader(*frame, "_direct_trans_", "1");
  // With bit 0 the header keeps the mask the notice arrived with.
  if (bit != 0) setHeader(*frame, "_resource_type_", std::to_string(bit));
  sendToLoginServer(serverName, frame);
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
