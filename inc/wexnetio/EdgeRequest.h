// A request forwarded to a peer server over an edge link, awaiting its
// reply. The servers build it; the network library sends its frame, keeps it
// in the request table under the frame's sequence number and hands it to the
// time-out callback when no reply took it out in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

// One waiter's request sent to several peers as separate edge requests
// (each under a sequence number of its own), of which one answer counts:
// the first reply is relayed, later ones are dropped, and a failure (no
// link, the link closed, the time-out) is answered only when every part
// failed and none was answered.
class EdgeAnswerOnce {
 public:
  explicit EdgeAnswerOnce(int parts) : outstanding_(parts) {}
  EdgeAnswerOnce(const EdgeAnswerOnce&) = delete;
  EdgeAnswerOnce& operator=(const EdgeAnswerOnce&) = delete;

  // A reply came: true for the one caller that answers the waiter.
  bool claim() { return !answered_.exchange(true); }
  // A part failed: true when it was the last part left and nobody answered.
  bool lastFailed() { return outstanding_.fetch_sub(1) == 1 && claim(); }

 private:
  std::atomic<int> outstanding_;
  std::atomic<bool> answered_{false};
};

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
  // Shared by the parts of one request sent to several peers; empty for a
  // request of its own.
  std::shared_ptr<EdgeAnswerOnce> answerOnce_;
  // A client's request forwarded for it (response_'s connection is the
  // client's): tracked, it counts against the client's and the server's
  // bounds of requests awaiting replies (setPendingRequestLimits), and once
  // its frame left only what its answer and its failure need is kept: the
  // command it answers, the sequence numbers, the cipher and the client's
  // connection, not the frames (unless keepFrames_, for an answer that
  // needs more of them).
  bool fromClient_ = false;
  bool keepFrames_ = false;
  // The server type asked for an answer in pages, whose later pages are
  // asked of it too; empty: an answer of one piece.
  std::string pageType_;
  // Kept as long as the request (and handed on to the request of its next
  // page): what it holds of its client while it is served.
  std::shared_ptr<void> hold_;
};

using EdgeRequestPtr = std::shared_ptr<EdgeRequest>;

}  // namespace WexNetIO
}  // namespace TorvikServer
