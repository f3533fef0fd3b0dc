// A subscription to other users' status (768): its body "a;b;c" is client
// text of up to a frame's size, so both servers that answer it (the status
// server with the statuses, the organisation server with the notes) read
// the same ids within the same bounds. Without them one request could name
// a million users, or one user a million times.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace TorvikServer {
namespace WexCommon {

// The users one subscriber may watch (SubscriptionLimit, 20000) and the
// notices one 768 may cause (SubscribeNoticeLimit, 50000), read from the
// server's settings with those defaults.
struct SubscribeLimits {
  std::size_t perSubscriber = 20000;
  std::size_t noticesPerRequest = 50000;
};
SubscribeLimits readSubscribeLimits();

// An id longer than an id column holds names nobody.
constexpr std::size_t kMaxWatchedIdBytes = 64;

// The distinct watched ids of a 768's body, upper-cased, in the order first
// named, at most limit of them (more than a subscriber may hold at all are
// not looked at); cut tells whether some were left out. Only users of the
// subscriber's own tenant can be watched: "user@other" names the user
// "user" of this tenant. Empty and overlong ids are passed over.
std::vector<std::string> watchedIdsOf(const std::string& body, std::size_t limit, bool& cut);

}  // namespace WexCommon
}  // namespace TorvikServer
