/*
 * Formats registry records into the texts and JSON that the query handlers send, and picks a login
 * server by platform. The functions change no record and keep no state. Device types are reduced
 * to platform words before sessions are chosen, and map order decides the order of the output and
 * which session counts as first.
 */
#include "StatusLists.h"

#include <nlohmann/json.hpp>

#include "StatusHandlerBase.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VOStatusServer {

namespace {

// The three lists grow together, so the entry at one position in each belongs to the same session.
void append(LoginSummary& out, const std::string& type, const PlatformSession& s) {
  out.deviceTypes += type + ";";
  out.statuses += s.status + ";";
  out.times += std::to_string(s.time) + ";";
}

}  // namespace

LoginSummary collectLoginInfo(const std::map<std::string, PlatformSession>& sessions,
                              const std::string& askingDeviceType) {
  LoginSummary out;
  const std::string asker = platformOfDeviceType(askingDeviceType);
  if (asker == "pc") {
    // Points into the caller's map, so nothing is copied until the winner is known.
    const std::pair<const std::string, PlatformSession>* best = nullptr;
    for (const auto& s : sessions) {
      if (platformOfDeviceType(s.first) != "mob" || s.second.time <= 0) continue;
      // The strict comparison keeps the earlier entry at equal times: times 5, 9, 9 pick the first
      // 9.
      if (!best || s.second.time > best->second.time) best = &s;
    }
    if (best) {
      out.deviceTypes = best->first;
      out.statuses = best->second.status;
      out.times = std::to_string(best->second.time);
    }
    return out;
  }
  for (const auto& s : sessions) {
    const std::string platform = platformOfDeviceType(s.first);
    // An asker that is neither "pc" nor "mob" is treated like "web". Status is not looked at, so
    // sessions with status "0" are listed too.
    if (asker == "mob" ? platform == "pc" : platform != "web") append(out, s.first, s.second);
  }
  // Drops the closing ";" from each list, so two sessions read "a;b"; with no session all three
  // stay empty and pop_back is not reached.
  if (out.deviceTypes.size() > 1) {
    out.deviceTypes.pop_back();
    out.statuses.pop_back();
    out.times.pop_back();
  }
  return out;
}

std::string userStatusElement(const std::string& tenantId, const std::string& userId,
                              const UserDataCache* user) {
  if (!user || tenantId.empty() || userId.empty()) return std::string();
  std::string types, statuses;
  for (const auto& s : user->sessions) {
    // Skipping here drops the type and its status together, so both lists stay aligned.
    if (s.second.status == "0") continue;
    types += s.first + ";";
    statuses += s.second.status + ";";
  }
  if (types.empty()) return std::string();
  types.pop_back();
  statuses.pop_back();
  return "<u s1 =\"" + WexCommon::xmlAttributeEscape(userId) + "\" s2=\"" +
         WexCommon::xmlAttributeEscape(types) + "\" s3=\"" + WexCommon::xmlAttributeEscape(statuses) +
         "\"></u>";
}

// The first matching session decides, whatever its status; its server name may itself be empty,
// which sendToLoginServer answers with false.
std::string loginServerOfPlatform(const UserDataCache* user, const std::string& platform) {
  if (!user) return std::string();
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  for (const auto& s : user->sessions)
    if (utils.compareNoCase(platformOfDeviceType(s.first), platform) == 0) return s.second.loginServer;
  return std::string();
}

std::string onlineUserList(const std::vector<UserDataCache>& users) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (const UserDataCache& u : users) {
    // A user without sessions keeps the default values here, and so still gets an object in the
    // list.
    PlatformSession first;
    if (!u.sessions.empty()) first = u.sessions.begin()->second;
    // The nested braces of two-element lists starting with a string make a JSON object, not an
    // array; ordered_json keeps s1 to s6 in this order.
    list.push_back(Json{{"s1", u.userName},
                        {"s2", u.userId},
                        {"s3", first.mac},
                        {"s4", first.ip},
                        {"s5", first.clientVersion},
                        {"s6", std::to_string(u.time)}});
  }
  // A client's text that is not UTF-8 is sent with its bad bytes replaced.
  return list.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string massReceiverList(const std::vector<UserDataCache>& users, const std::string& tenantId) {
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  std::string out;
  for (const UserDataCache& u : users) {
    if (utils.compareNoCase(u.tenantId, tenantId) != 0) continue;
    // The separator goes before each entry but the first, so no matching user gives an empty text.
    if (!out.empty()) out += "|";
    out += u.userId + ";" + u.userName;
  }
  return out;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
