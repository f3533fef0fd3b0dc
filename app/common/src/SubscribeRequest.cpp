/*
 * Reads the limits for subscriptions from the settings and splits a request's body into the
 * upper-cased, distinct ids to watch, in order of first appearance.
 */
#include "common/SubscribeRequest.h"

#include <algorithm>
#include <unordered_set>

#include "common/ServerConfig.h"
#include "common/TextHelpers.h"

namespace TorvikServer {
namespace WexCommon {

SubscribeLimits readSubscribeLimits() {
  SubscribeLimits limits;
  // The built-in limit is passed along as the setting's default.
  limits.perSubscriber = static_cast<std::size_t>(readSettingNumber("SubscriptionLimit", limits.perSubscriber));
  limits.noticesPerRequest =
      static_cast<std::size_t>(readSettingNumber("SubscribeNoticeLimit", limits.noticesPerRequest));
  return limits;
}

std::vector<std::string> watchedIdsOf(const std::string& body, std::size_t limit, bool& cut) {
  std::vector<std::string> ids;
  std::unordered_set<std::string> seen;
  cut = false;
  std::size_t from = 0;
  while (from <= body.size()) {
    std::size_t end = body.find(';', from);
    if (end == std::string::npos) end = body.size();
    const auto at = std::find(body.begin() + static_cast<std::ptrdiff_t>(from),
                              body.begin() + static_cast<std::ptrdiff_t>(end), '@');
    std::string id(body.begin() + static_cast<std::ptrdiff_t>(from), at);
    from = end + 1;
    if (id.empty() || id.size() > kMaxWatchedIdBytes) continue;
    ToUpperInPlace(id);
    if (seen.count(id)) continue;
    // Tested after the duplicate check, so repeats never set cut. With limit 1, "a@x;A;b" keeps
    // "A", skips the second "A", and is cut at "B".
    if (ids.size() >= limit) {
      cut = true;
      break;
    }
    seen.insert(id);
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace WexCommon
}  // namespace TorvikServer
