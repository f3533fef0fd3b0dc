/*
 * Reads the paging headers of a request, counts the bytes put into the current page, and sends the
 * reply that ends it, echoing the request's command, flag and sequence.
 */
#include "common/PagedAnswer.h"

#include <cstdlib>

#include "common/HandlerCommon.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

std::string headerOf(const WexNetIO::RequestBuffer& request, const char* name) {
  const auto it = request.headers_.find(name);
  return it == request.headers_.end() ? std::string() : it->second;
}

}  // namespace

PagedAnswer::PagedAnswer(const WexNetIO::RequestBuffer& request) : from_(headerOf(request, kPageFrom)) {
  const std::string bytes = headerOf(request, kPageBytes);
  char* end = nullptr;
  const unsigned long long n = std::strtoull(bytes.c_str(), &end, 10);
  // A limit is taken when strtoull consumes the whole text: "4096" sets it, while "4096k" or a
  // missing header leaves pageBytes_ at its initial value.
  if (!bytes.empty() && end && *end == '\0') pageBytes_ = n;
}

bool PagedAnswer::addBytes(uint64_t bytes) {
  used_ += bytes;
  return full();
}

void PagedAnswer::endPage(HandlerCommon& handler, const std::string& next) {
  const WexNetIO::RequestBufferPtr& request = handler.request();
  handler.resetResponse();
  handler.setCommand(request->command_);
  handler.setErrorFlag(request->flag_);
  handler.setSequence(request->sequence_);
  // An empty next means nothing follows.
  if (next.empty())
    handler.setProperty(kPageEnd, "1");
  else
    handler.setProperty(kPageNext, next);
  handler.sendResponse();
}

}  // namespace WexCommon
}  // namespace TorvikServer
