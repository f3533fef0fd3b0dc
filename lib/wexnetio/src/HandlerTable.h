// The two process-wide command-handler tables. They are filled at start-up,
// before any listener or link opens, and only read afterwards, so they carry
// no lock.
#pragma once

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/post.hpp>

#include "wexnetio/Callbacks.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

namespace HandlerTable {

// Inserts unless the code is taken in that table (first registration wins).
bool insert(uint16_t command, const RequestHandler& handler, HandlerType type);

// The handler of the command, else the table's default (command 0), else
// null. An empty function registered for a code occupies it but serves
// nothing, so its frames fall through to the default.
const RequestHandler* find(HandlerType type, uint16_t command);

// Hands a parsed frame to its handler: a frame the parser did not complete
// goes as an error; bind fills in where the frame came from, and runs only
// when a handler takes it. In async mode handlers run side by side on the
// I/O service, otherwise one at a time on the strand.
template <typename Bind>
void dispatch(HandlerType type, const RequestBufferPtr& request, bool asyncMode,
              boost::asio::io_context& io, boost::asio::io_context::strand& strand, Bind&& bind) {
  if (request->state_ != kRequestStateComplete) request->state_ = kRequestStateError;
  const RequestHandler* handler = find(type, request->command_);
  if (!handler) return;
  bind(*request);
  if (asyncMode) {
    boost::asio::post(io, [handler, request] { (*handler)(request); });
  } else {
    boost::asio::post(strand, [handler, request] { (*handler)(request); });
  }
}

}  // namespace HandlerTable

}  // namespace WexNetIO
}  // namespace TorvikServer
