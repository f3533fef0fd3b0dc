// A request forwarded to a peer server over an edge link, awaiting its
// reply. The servers build it; the network library sends its frame, keeps it
// in the request table under the frame's sequence number and hands it to the
// time-out callback when no reply took it out in time.
#pragma once

#include <cstdint>
#include <memory>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

struct EdgeRequest {
  // The frame for the peer; its sequence_ is the key of the request table.
  ResponseBufferPtr response_;
  // The request being served when this one was made; may be empty.
  RequestBufferPtr request_;
  // Sequence number of the request being served, for the answer to it.
  uint32_t sequence_ = 0;
  // Seconds since 1970 (UTC) when it was built; the time-out counts from it.
  int64_t time_ = 0;
  // A request nobody waits on at once (a server's start-up requests) waits
  // for a link of its peer; any other finds none and is refused at once, so
  // its waiter can be answered instead of waiting for the time-out.
  bool waitForLink_ = false;
};

using EdgeRequestPtr = std::shared_ptr<EdgeRequest>;

}  // namespace WexNetIO
}  // namespace TorvikServer
