// The registry of the text connections that wait for something: user id ->
// session type -> connection type -> connection, ordered byte-wise. A
// connection that fails or times out takes every entry it holds with it,
// whatever it was registered under.
#pragma once

#include "wexnetio/ConnectionRegistry.h"
#include "wexnetio4/TcpConnection.h"

namespace TorvikServer {
namespace WexNetIO4 {

class SessionManager : public WexNetIO::ConnectionRegistry<TcpConnection> {
 public:
  static SessionManager& instance();

 private:
  SessionManager();
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
