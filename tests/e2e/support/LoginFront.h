// A real login server in front of the backend under test, for the cases
// whose clients log in the way clients do: the real organisation server on
// the private MariaDB (rig/OrgLoginRig.h) answers the logins of the tenant
// T1's users, and its server list names each backend under test with its
// port, so the login server opens its three links to it from that list.
// The users are rows before the organisation server starts, which loads
// its directory then. With realStatus (and the status server built), a
// real status server is listed in the fake's place, linked to the real
// organisation server and a fake push server, so notices the login server
// cannot deliver take their real road.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LoginServerRig.h"
#include "core/Wait.h"
#include "rig/OrgLoginRig.h"

namespace e2e {

// Every front user's password, as the clients send it.
constexpr const char* kFrontPassword = "front-pwd";

// A user of the tenant; the login name is the id unless given.
struct FrontUser {
  FrontUser(std::string i, std::string l = "", std::string n = "")
      : id(std::move(i)), login(l.empty() ? id : std::move(l)), name(n.empty() ? displayName(id) : std::move(n)) {}
  std::string id, login, name;
};

struct LoginFrontOptions {
  // Server type to the port of a real server under test ("5", "6", ...).
  std::map<std::string, uint16_t> listed;
  bool realStatus = false;
  // Three: the login server then opens its three links to every backend
  // (never fewer than its threads), which the backends' tests count.
  int threads = 3;
  std::vector<FrontUser> users;
  // vologinserver.conf keys beside the rig's own.
  std::vector<std::pair<std::string, std::string>> loginSettings;
};

class LoginFront {
 public:
  explicit LoginFront(const LoginFrontOptions& options) {
    orgrig::OrgRigOptions o;
    o.loginServers = 0;
    o.edgeKey = kEdgeKey;
    o.threads = options.threads;
    o.realPorts = options.listed;
    o.loginSettings = options.loginSettings;
    // One session per device type: a user's pc and mobile stay side by side.
    o.tenantSettings = {{"server_config", "4"}};
#ifdef VOSTATUSSERVER_EXE
    if (options.realStatus) {
      statusPort = static_cast<uint16_t>(wextest::freeListenPort());
      o.realPorts["3"] = statusPort;
    }
#endif
    org = std::make_unique<orgrig::OrgLoginRig>(o);
    std::vector<orgrig::User> rows;
    for (const FrontUser& u : options.users) {
      rows.push_back(orgrig::User(u.id, u.login, kFrontPassword).named(u.name));
      logins_[TorvikServer::WexCommon::ToUpperCopy(u.id)] = u.login;
    }
    org->addUsers(org->tenant, rows);
    org->startOrg();
#ifdef VOSTATUSSERVER_EXE
    if (options.realStatus) startStatus();
#endif
    org->startLogin();
    // The servers under test run already: a client's first request for one
    // of them must find its links usable.
    for (const auto& real : o.realPorts)
      if (!org->waitLinked(0, real.second, static_cast<std::size_t>(std::max(options.threads, 1))))
        org->fail("the login server's links to the server of type " + real.first + " were not verified");
  }

  ~LoginFront() {
    org.reset();
    if (status) status->stop();
  }

  LoginFront(const LoginFront&) = delete;
  LoginFront& operator=(const LoginFront&) = delete;

  // A client logged in through the login server as one of the users of the
  // tenant T1; platform is the device type ("1" pc, "4" or "5" mob, "6"
  // web). Throws when the login failed.
  std::unique_ptr<wextest::KeepingClient> client(const std::string& user, const std::string& tenant = "T1",
                                                 const std::string& platform = "1") {
    const auto login = logins_.find(TorvikServer::WexCommon::ToUpperCopy(user));
    if (login == logins_.end() || TorvikServer::WexCommon::CompareNoCase(tenant, orgrig::kTenantId) != 0)
      throw std::invalid_argument(user + "@" + tenant + " is not a user of the front");
    auto c = std::make_unique<wextest::KeepingClient>(org->loginPorts.at(0));
    auto r = org->login(*c, login->second, kFrontPassword, 0, {}, platform);
    if (!r || r->command_ != 8 || r->flag_ != 0) org->fail("the login of " + user + " failed");
    return c;
  }

  std::unique_ptr<orgrig::OrgLoginRig> org;
  // The real status server, when there is one, and the push server it
  // links to.
  std::unique_ptr<wextest::ServerProcess> status;
  std::unique_ptr<FakePeer> push;
  uint16_t statusPort = 0;

 private:
  std::map<std::string, std::string> logins_;  // by upper-cased user id

#ifdef VOSTATUSSERVER_EXE
  void startStatus() {
    push = LoginServerRig::peer("PushServer", "7");
    statusTree_.addLibraries(WEX_RUNTIME_LIBS);
    const std::string exe = statusTree_.addProgram(VOSTATUSSERVER_EXE);
    statusTree_.writeEdgeConnections("vostatusserver",
                                     {{"4", "40", org->orgPort, 1}, {"7", "70", push->port(), 1}});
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
