// A real login server in front of the message server under test, for the
// cases whose clients log in the way clients do. Its organisation server is
// the login rig's fake (answering 118, 117 and the logins), whose server
// list names the message server under test as type "5"; the login server
// opens its three links to it from that list.
#pragma once

#include <cstdint>
#include <memory>

#include "LoginServerRig.h"

namespace msge2e {

class LoginFront {
 public:
  explicit LoginFront(uint16_t messageServerPort) {
    e2e::RigOptions o;
    o.listedPorts = {{"5", messageServerPort}};
    rig = std::make_unique<e2e::LoginServerRig>(o);
    rig->start();
  }

  // A client logged in through the login server.
  std::unique_ptr<wextest::FrameClient> client(const std::string& user, const std::string& tenant = "T1") {
    return rig->loggedIn(user, tenant);
  }

  std::unique_ptr<e2e::LoginServerRig> rig;
};

}  // namespace msge2e
