// The login server's side of answers given in pages (common/PagedAnswer.h):
// a client's request for such an answer is forwarded asking for pages, and
// the end of each page asks for the next once the client's connection has
// fewer than the low mark of bytes waiting unsent. So a stored backlog of
// any size reaches a client as fast as it reads, and no faster, while the
// login server holds at most about the low mark and a page for it.
#pragma once

#include <cstdint>
#include <string>

#include "wexnetio/EdgeRequest.h"

namespace TorvikServer {
namespace WexCommon {
class HandlerCommon;
}
namespace VOLoginServer {

namespace PagedFetch {

// The size of a page asked for (PageBytes) and the mark below which the
// next is asked for (PageLowMark); each at most a quarter of a client's
// cap (clientCap, 0: none), so that the two and a frame stay below it.
void setPaging(uint64_t pageBytes, uint64_t lowMark, uint64_t clientCap);
constexpr uint64_t kDefaultPageBytes = 4ull << 20;
constexpr uint64_t kDefaultLowMark = 8ull << 20;

// How many fetches of one connection may wait for its paged answer to end
// (PagedFetchQueue), and how many KiB of them (PagedFetchQueueKB); one
// beyond either is answered at once as a request no server took.
void setQueue(uint64_t fetches, uint64_t kilobytes);
constexpr uint64_t kDefaultQueue = 32;
constexpr uint64_t kDefaultQueueKB = 1024;

// The forward the handler filled asks for pages of type's server, and the
// request that carries it keeps it for the next pages.
void ask(WexCommon::HandlerCommon& forward, WexNetIO::EdgeRequest& request, const std::string& type);

// Sends the fetch the forward asked pages for, once no other paged answer
// goes on its connection: the answers of one connection go one after the
// other, and those waiting beyond a small bound are refused at once.
void send(const WexNetIO::EdgeRequestPtr& fetch);

// A page of the pending request ended, the next starting at next: asked
// for once the client has read enough of what it was sent.
void nextPage(const WexNetIO::EdgeRequestPtr& pending, const std::string& next);

// The fetch's first frame (the count) is on its way to the client.
void counted(const WexNetIO::EdgeRequest& fetch);

// Whether the client of the paged request has its answer already: the
// request asks for a page after the first, or the count was relayed.
bool answered(const WexNetIO::EdgeRequest& request);

// A page after the count that failed (the backend's error answer, a
// refusal before it left, its time-out, its link lost) ends its fetch
// quietly: a WARN in the log, nothing to the client, whose one answer it
// had; the turn passes as the request is let go, and the notices not
// handed out stay stored for the next fetch. True when the request was
// such a page (and so handled).
bool endFailedPage(const WexNetIO::EdgeRequest& request, const char* what);

// What the login server hands a request that timed out or lost its link:
// a later page ends quietly, any other is answered as every server does.
void timedOut(const WexNetIO::EdgeRequestPtr& request);

}  // namespace PagedFetch

}  // namespace VOLoginServer
}  // namespace TorvikServer
