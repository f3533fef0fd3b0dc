// A real login server in front of the backend under test, for the cases
// whose clients log in the way clients do. Its organisation server is the
// login rig's fake (answering 118, 117 and the logins): the one place to
// swap in the real organisation server once it runs as a program. The fake's
// server list names each backend under test with its port, and the login
// server opens its three links to it from that list. With realStatus (and
// the status server built), a real status server stands in the fake's place,
// linked to the rig's fake organisation and push servers, so notices the
// login server cannot deliver take their real road.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "LoginServerRig.h"
#include "core/Wait.h"

namespace e2e {

struct LoginFrontOptions {
  // Server type to the port of a real server under test ("5", "6", ...).
  std::map<std::string, uint16_t> listed;
  bool realStatus = false;
  int threads = 4;
};

class LoginFront {
 public:
  explicit LoginFront(const LoginFrontOptions& options) {
    RigOptions o;
    o.listedPorts = options.listed;
    o.threads = options.threads;
#ifdef VOSTATUSSERVER_EXE
    if (options.realStatus) {
      statusPort = static_cast<uint16_t>(wextest::freePort());
      o.listedPorts["3"] = statusPort;
    }
#endif
    rig = std::make_unique<LoginServerRig>(o);
#ifdef VOSTATUSSERVER_EXE
    if (options.realStatus) startStatus();
#endif
    rig->start();
  }

  ~LoginFront() {
    rig.reset();
    if (status) status->stop();
  }

  LoginFront(const LoginFront&) = delete;
  LoginFront& operator=(const LoginFront&) = delete;

  // A client logged in through the login server; platform is the device
  // type ("1" pc, "4" or "5" mob, "6" web).
  std::unique_ptr<FrameClient> client(const std::string& user, const std::string& tenant = "T1",
                                      const std::string& platform = "1") {
    return rig->loggedIn(user, tenant, platform);
  }

  std::unique_ptr<LoginServerRig> rig;
  // The real status server, when there is one.
  std::unique_ptr<wextest::ServerProcess> status;
  uint16_t statusPort = 0;

 private:
#ifdef VOSTATUSSERVER_EXE
  void startStatus() {
    statusTree_.addLibraries(WEX_RUNTIME_LIBS);
    const std::string exe = statusTree_.addProgram(VOSTATUSSERVER_EXE);
    statusTree_.writeEdgeConnections("vostatusserver",
                                     {{"4", "40", rig->org->port(), 1}, {"7", "70", rig->push->port(), 1}});
    statusTree_.writeSettings("vostatusserver", {{"ServerPort", std::to_string(statusPort)},
                                                 {"ServerName", "StatusFront"},
                                                 {"EdgeKey", kEdgeKey},
                                                 {"LogLevel", "3"},
                                                 {"ThreadNumber", "4"}});
    status = std::make_unique<wextest::ServerProcess>(
        std::vector<std::string>{exe, "-console"}, statusTree_.file("status"),
        std::vector<std::string>{"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"});
    if (!status->waitPort(statusPort))
      throw std::runtime_error("the status server did not start:\n" + status->out() + status->err());
  }
  wextest::RuntimeTree statusTree_{"front-status"};
#endif
};

}  // namespace e2e
