/*
 * Takes configuration answers and notices, and turns them into edge sessions, tenant flags and the
 * message key in force. A server list is parsed into entries first, and a session start is then
 * requested for each. The system settings take one path whether they come as a reply or as a
 * notice; only the two reply handlers also remove the pending edge request they answer.
 */
#include "ConfigHandlers.h"

#include <cstdlib>
#include <map>

#include "common/ServerConfig.h"
#include "wexutils/TinyXml.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::RequestBufferPtr;

namespace {

// A missing attribute reads as empty text, since building a string from a null pointer is not
// allowed.
std::string attributeOf(const WexUtils::TiXmlElement& e, const char* name) {
  const char* v = e.Attribute(name);
  return v ? std::string(v) : std::string();
}

void applySystemConfig(const WexCommon::HandlerCommon& handler) {
  applyTenantFlags(handler.getProperty("saasflags"));
  applyMessageKey(handler.getProperty("msgencryptkey"));
}

}  // namespace

// Entries are appended to out, which is not cleared. On false nothing has been added.
bool parseServerList(const std::string& body, std::vector<ListedServer>& out) {
  WexUtils::TiXmlDocument doc;
  doc.Parse(body.c_str(), nullptr, WexUtils::TIXML_ENCODING_UTF8);
  const WexUtils::TiXmlElement* root = doc.RootElement();
  if (doc.Error() || !root) return false;
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  for (const WexUtils::TiXmlElement* e = root->FirstChildElement(); e; e = e->NextSiblingElement()) {
    if (utils.compareNoCase(e->ValueStr(), "s") != 0) continue;
    // No attribute sets the connection count, so it keeps its default of 3, from which the number
    // of links is worked out later.
    ListedServer s;
    s.id = attributeOf(*e, "s1");
    s.host = attributeOf(*e, "s3");
    // A missing or non-numeric port becomes 0; the entry is still listed.
    s.port = static_cast<uint16_t>(std::atoi(attributeOf(*e, "d4").c_str()));
    s.type = attributeOf(*e, "d5");
    if (s.type == "8") continue;
    out.push_back(s);
  }
  return true;
}

void applyTenantFlags(const std::string& saasflags) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  WexCommon::ServerConfig& config = WexCommon::ServerConfig::instance();
  for (const std::string& entry : utils.splitString(saasflags, "|")) {
    std::map<std::string, std::string> pairs;
    // A malformed entry, or one without a tenant id, is skipped alone; the entries after it still
    // apply.
    if (!WexCommon::parsePairList({";", "="}, entry, pairs)) continue;
    const auto ssid = pairs.find("ssid");
    if (ssid == pairs.end() || ssid->second.empty()) continue;
    // An absent flag counts as 0, so an entry sets all three: "ssid=T1;sflag=2" gives T1 sflag 2,
    // cflag 0 and msgencrypt 0.
    auto number = [&](const char* key) -> int64_t {
      const auto it = pairs.find(key);
      return it == pairs.end() ? 0 : std::atoi(it->second.c_str());
    };
    WexCommon::TenantFlags flags;
    flags.sflag = number("sflag");
    flags.cflag = number("cflag");
    flags.msgencrypt = number("msgencrypt");
    config.setTenantFlags(ssid->second, flags);
  }
}

void applyMessageKey(const std::string& encipheredKey) {
  WexUtils::Utils& utils = WexUtils::Utils::instance();
  // An empty value is an instruction, not a failure: it clears the key in force.
  if (encipheredKey.empty()) {
    utils.SetMsgEncryptKey("");
    return;
  }
  // Deciphering replaces the text in place, so it works on a copy.
  std::string key = encipheredKey;
  // A value that does not decipher would make every enciphered frame
  // unreadable: the key in force stays.
  if (!utils.decrypt(key, utils.defaultMsgEncryptKey().c_str())) {
    utils.writeLog(WexUtils::ERROR, "EdgeGetSysConfigHandle: msgencryptkey does not decipher; key kept");
    return;
  }
  utils.SetMsgEncryptKey(key);
}

void EdgeGetServerConfigHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  // Done before parsing, so the pending request is removed even when the list cannot be read.
  netio_->RemoveEdgeRequest(request->sequence_);
  std::vector<ListedServer> servers;
  if (!parseServerList(request->content_, servers)) return;
  for (const ListedServer& s : servers) {
    utils_->writeLog(WexUtils::INFO, "EdgeGetServerConfigHandle: server %1% of type %2% at %3%:%4%", s.id,
                     s.type, s.host, s.port);
    netio_->StartNewEdgeSessions(s.type, s.id, WexCommon::linksPerPeer(s.connections), s.host,
                                 s.port,
                                 WexCommon::edgeConnectCallback, WexCommon::edgeHeartbeatCallback,
                                 true);
  }
}

void EdgeGetSysConfigHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  netio_->RemoveEdgeRequest(request->sequence_);
  applySystemConfig(*this);
}

// A notice answers no request, so there is no pending one to remove.
void EdgeNteSysConfigHandle::HandleMessage(const RequestBufferPtr& request) {
  if (!acceptRequest(request)) return;
  applySystemConfig(*this);
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
