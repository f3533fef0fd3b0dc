// The group server's command table: which handler class serves each command
// on the connections the server accepted (type 0) and on links it opened
// itself (type 1), and who may send it. Registered once at start-up, before
// the listener opens; a code that is taken already keeps its first
// registration and makes the whole registration fail, and the server then
// opens no listener.
//
// Who may send what: the group commands of the clients come from login
// servers ("2"), which forward them with the client's identity; the API
// server ("10") sends group messages (419) too, and alone the group
// operation notice (1040) and the tenant cache commands (1004, 1005). A link
// without the keyed edge login gets 302 for all of them, a verified link of
// another type 912. The edge login (16) and the keep-alive (113) are served
// to anyone.
#pragma once

#include <cstdint>

#include "wexnetio/Callbacks.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOGroupServer {

class HandlerManager {
 public:
  static HandlerManager& instance();

  // Builds the handler of the class on the stack for one request and runs it.
  template <typename T>
  static void Handle(const WexNetIO::RequestBufferPtr& request) {
    T handler;
    handler.HandleMessage(request);
  }

  // The whole table: the group commands, then 16, 1040, 1004 and 1005.
  // True only when every registration succeeded.
  bool RegisterHandlers();
  // 1004 or 1005: the tenant cache handler, for the API server only.
  bool RegisterHandler(uint16_t command, WexNetIO::HandlerType type);

 private:
  HandlerManager() = default;
  bool InitGroupHandlers();
  bool add(uint16_t command, const WexNetIO::RequestHandler& entry, WexNetIO::HandlerType type);

  bool result_ = true;
};

}  // namespace VOGroupServer
}  // namespace TorvikServer
