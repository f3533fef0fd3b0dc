// The two process-wide command-handler tables. They are filled at start-up,
// before any listener or link opens, and only read afterwards, so they carry
// no lock.
#pragma once

#include <cstdint>
#include <functional>

#include "wexnetio/Callbacks.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

namespace HandlerTable {

struct Entry {
  RequestHandler handler;
  HandlerExecution execution = kHandlerInline;
};

// Inserts unless the code is taken in that table (first registration wins).
// A default execution is resolved now, from setBlockingByDefault.
bool insert(uint16_t command, const RequestHandler& handler, HandlerType type,
            HandlerExecution execution);

// The entry of the command, else the table's default (command 0), else
// null. An empty function registered for a code occupies it but serves
// nothing, so its frames fall through to the default.
const Entry* find(HandlerType type, uint16_t command);

// What kHandlerDefault means for registrations from now on.
void setBlockingByDefault(bool blocking);

// Runs the handler. An exception that escapes it ends neither the thread nor
// the process: it is logged, and a frame that came on a connection this
// server accepted is answered with the error form (the command, flag 1 and
// 501) so its sender is not left waiting.
void run(const Entry& entry, const RequestBufferPtr& request, HandlerType type);

// Hands a parsed frame to its handler: a frame the parser did not complete
// goes as an error; bind fills in where the frame came from, and runs only
// when a handler takes it. An inline handler runs here and now; a blocking
// one is handed to postBlocking, which queues it on the asynchronous pool
// (side by side in async mode, one at a time per connection in strand
// mode). strandMode: a connection whose frames must reach their handlers in
// order; while blocking work of it is queued, inline handlers queue behind
// it (mustQueue tells).
template <typename Bind, typename PostBlocking, typename MustQueue>
void dispatch(HandlerType type, const RequestBufferPtr& request, bool strandMode, Bind&& bind,
              PostBlocking&& postBlocking, MustQueue&& mustQueue) {
  if (request->state_ != kRequestStateComplete) request->state_ = kRequestStateError;
  const Entry* entry = find(type, request->command_);
  if (!entry) return;
  bind(*request);
  if (entry->execution == kHandlerInline && !(strandMode && mustQueue())) {
    run(*entry, request, type);
    return;
  }
  postBlocking([entry, request, type] { run(*entry, request, type); });
}

}  // namespace HandlerTable

}  // namespace WexNetIO
}  // namespace TorvikServer
