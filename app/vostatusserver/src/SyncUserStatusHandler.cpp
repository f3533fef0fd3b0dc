/*
 * Takes in a login server's session list: the handler reads the list time and the zip property,
 * replies at once, unpacks the body if needed and applies it. The document nests tenants (s),
 * users (u) and device sessions (p), and each p with a device type becomes a SessionReport for the
 * registry's SyncUpdate. The keys gathered on the way tell EndLeftOutSessions which sessions to
 * spare, so the walk has to finish before the ending starts.
 */
#include "SyncUserStatusHandler.h"

#include <cstdlib>
#include <exception>
#include <set>

#include "StatusNotices.h"
#include "UserDataCacheMgr.h"
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

using WexUtils::TiXmlDocument;
using WexUtils::TiXmlElement;

namespace {

// A missing attribute comes back as null, which std::string must not be built from, so it reads as
// an empty string.
std::string attribute(const TiXmlElement* e, const char* name) {
  const char* v = e->Attribute(name);
  return v ? std::string(v) : std::string();
}

// The login server writes the two flags as "0" or "1".
uint8_t flag(const TiXmlElement* e, const char* name) {
  return std::atoi(attribute(e, name).c_str()) != 0 ? 1 : 0;
}

}  // namespace

void SyncUserStatusHandler::HandleMessage(const WexNetIO::RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  HandlerSyncUserStatus();
}

void SyncUserStatusHandler::HandlerSyncUserStatus() {
  const int64_t listTime = std::strtoll(getParam(0).c_str(), nullptr, 10);
  const bool zipped = getPropertyInt("DataZip") != 0;
  // The reply goes out before the list is unpacked or applied, so it confirms receipt only; a
  // later failure is just logged.
  startReply();
  sendReply();
  try {
    std::string xml = request_buffer_->content_;
    if (zipped) {
      std::string plain;
      if (!utils_->UnCompress(xml, plain)) {
        utils_->writeLog(WexUtils::TRACE,
                         "SyncUserStatusHandler::HandlerSyncUserStatus() - SyncUserStatus");
        return;
      }
      xml.swap(plain);
    }
    SyncUserStatus(requestServerName(), listTime, xml);
  } catch (...) {
    // Sessions applied before the exception stay applied. Nothing is ended if it was thrown during
    // the walk, since the ending comes last.
    utils_->writeLog(WexUtils::TRACE, "SyncUserStatusHandler::HandlerSyncUserStatus() - SyncUserStatus");
  }
}

bool SyncUserStatusHandler::SyncUserStatus(const std::string& serverName, int64_t listTime,
                                           const std::string& xml) {
  TiXmlDocument document;
  document.Parse(xml.c_str());
  const TiXmlElement* root = document.RootElement();
  if (!root) {
    utils_->writeLog(WexUtils::TRACE, "SyncUserStatusHandler::SyncUserStatus() - xml=%1%", xml);
    return false;
  }
  UserDataCacheMgr& registry = UserDataCacheMgr::instance();
  std::set<std::string> listed;
  for (const TiXmlElement* s = root->FirstChildElement("s"); s; s = s->NextSiblingElement("s")) {
    // An element without its s1 is skipped with everything below it, and those sessions do not
    // count as listed.
    if (!s->Attribute("s1")) continue;
    const std::string tenantId = attribute(s, "s1");
    for (const TiXmlElement* u = s->FirstChildElement("u"); u; u = u->NextSiblingElement("u")) {
      if (!u->Attribute("s1")) continue;
      const std::string userId = attribute(u, "s1");
      const std::string userName = attribute(u, "s2");
      for (const TiXmlElement* p = u->FirstChildElement("p"); p; p = p->NextSiblingElement("p")) {
        if (!p->Attribute("s1")) continue;
        SessionReport r;
        r.userId = userId;
        r.userName = userName;
        r.tenantId = tenantId;
        r.deviceType = attribute(p, "s1");
        r.session.status = attribute(p, "s2");
        r.session.statusDesc = attribute(p, "s3");
        r.session.loginServer = serverName;
        r.session.mac = attribute(p, "s4");
        r.session.ip = attribute(p, "s5");
        r.session.time = std::strtoll(attribute(p, "s6").c_str(), nullptr, 10);
        r.session.clientVersion = attribute(p, "s7");
        if (r.deviceType == "4" || r.deviceType == "5") {
          r.push.pushId = attribute(p, "s8");
          r.push.bundleId = attribute(p, "s9");
          r.session.keepOnline = flag(p, "s10");
          r.session.pushKept = flag(p, "s11");
        }
        // Each session is reported as of the list's time, which the registry compares with earlier
        // reports; s6 is only the session's own time.
        r.time = listTime;
        // User "bob" of tenant "acme" on device type "4" gives "BOB@ACME@4", the form
        // EndLeftOutSessions looks up. The key goes in even if SyncUpdate then ignores the report.
        listed.insert(UserDataCacheMgr::userKey(userId, tenantId) + "@" + r.deviceType);
        registry.SyncUpdate(r);
      }
    }
  }
  // What the server no longer holds ends as if it had reported it gone.
  for (const EndedSession& e : registry.EndLeftOutSessions(serverName, listTime, listed)) {
    // The recorded status is sent on, not a fixed "0", because a mobile may have kept its status.
    StatusChange change{e.status, e.statusDesc, e.tenantId, e.userId, e.userName, e.deviceType,
                        listTime};
    postNotifySubscribers(change, false);
  }
  return true;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
