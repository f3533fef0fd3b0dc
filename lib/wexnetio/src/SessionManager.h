// The registry of logged-in connections: user key -> session type ->
// connection type -> connection. The servers reach it through NetIO.
//
// User keys are stored and looked up upper-cased, so "u1@T1" given by one
// server finds the "U1@t1" another server registered.
#pragma once

#include <string>

#include "wexnetio/ConnectionRegistry.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace WexNetIO {

class SessionManager : public ConnectionRegistry<TcpConnection> {
 public:
  static SessionManager& instance();

  // Queues the frame on every connection of the user; no network write
  // happens under the lock.
  void userConnectionsSendResponseBuffer(const std::string& userKey,
                                         const ResponseBufferPtr& response);

  // The stored form of a user key (upper-cased).
  static std::string keyOf(const std::string& userKey);

 private:
  SessionManager();
};

}  // namespace WexNetIO
}  // namespace TorvikServer
