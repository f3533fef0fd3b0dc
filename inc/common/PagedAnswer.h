// Answers whose size grows with stored data, given in pages between a login
// server and a backend, so that each reaches its client at the client's own
// pace: the login server asks for pages of about some bytes and for the
// next page only once the client has read most of the last; the client
// sees the answer as it always was. The form is internal to the servers
// (its headers are internal ones, which never reach a client):
//
// - the request asks for pages with kPageBytes (the page's size), and for
//   a later page with kPageFrom (where the last one ended, as the backend
//   wrote it);
// - a page is the answer's frames, up to about that many bytes, then an end
//   frame: the request's command, flag and sequence, no parameters, and
//   kPageNext (where the next page starts; more remains) or kPageEnd;
// - a first frame that more frames of the same answer follow (the count of
//   a fetch) carries kPageMore, so the request stays open for them.
//
// A backend that does not know the form answers whole, and the login
// server relays that as it relays any answer.
#pragma once

#include <cstdint>
#include <string>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexCommon {

class HandlerCommon;

constexpr const char* kPageBytes = "_page_bytes_";
constexpr const char* kPageFrom = "_page_from_";
constexpr const char* kPageNext = "_page_next_";
constexpr const char* kPageEnd = "_page_end_";
constexpr const char* kPageMore = "_page_more_";

// A backend's side: the page a request asks for, and the room left in it.
class PagedAnswer {
 public:
  explicit PagedAnswer(const WexNetIO::RequestBuffer& request);

  // Whether the request asks for pages.
  bool paged() const { return pageBytes_ > 0; }
  // Where the page starts: empty for the first.
  const std::string& from() const { return from_; }
  // Counts what a frame the page holds takes; true once it is full.
  bool addBytes(uint64_t bytes);
  bool full() const { return paged() && used_ >= pageBytes_; }

  // The end frame of a page, sent on the request's connection through the
  // handler (its reply is reset): next, where the next page starts, or
  // empty when this page ends the answer.
  static void endPage(HandlerCommon& handler, const std::string& next);

 private:
  uint64_t pageBytes_ = 0;
  uint64_t used_ = 0;
  std::string from_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
