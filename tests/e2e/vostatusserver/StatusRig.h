// The status server as a process between two real login servers (L1, L2),
// each from a runtime tree of its own, in front of the real organisation
// server on the private MariaDB with two tenants (T1, T2): clients log in
// as users of a tenant (addUsers), the organisation server lists this
// status server to the login servers and takes its link. Fakes stand in
// for the rest: the message server takes the login servers' links, so a
// test can inject notices on them; a second organisation server (orgNews)
// takes a link of the status server too, to send what the real one does
// not (831); the push server records the status server's pushes (900),
// unless a real one is given (pushServerPort); Huawei push and JPush are
// HTTPS fakes with the test CA.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "LoginServerRig.h"
#include "common/TextHelpers.h"
#include "core/FakeHttp.h"
#include "core/TempDir.h"
#include "core/TestCa.h"
#include "core/Wait.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace e2e {

constexpr const char* kStatusName = "StatusE2E";
constexpr const char* kApiName = "ApiE2E";
constexpr const char* kSecondTenantId = "T2";
constexpr const char* kSecondTenantName = "Tenant two";
// Every user's password, as the clients send it.
constexpr const char* kUserPassword = "pwd-digest";

struct StatusRigOptions {
  // Also start the two login servers.
  bool loginServers = true;
  // More keys of the status server's settings file.
  std::vector<std::pair<std::string, std::string>> statusSettings;
  std::vector<std::string> statusEnv;
  // Leave the push services' keys out of the settings file.
  bool noPushSettings = false;
  // The port of a real push server to link to in place of the fake one
  // (0: the fake); the organisation server's server list names it, so the
  // login servers link to it as well.
  uint16_t pushServerPort = 0;
  // Rows written before the organisation server starts, which loads the
  // tenants' directories then.
  std::function<void(orgrig::OrgLoginRig&)> rows;
};

// A login server of the rig.
struct LoginProcess {
  explicit LoginProcess(std::string n) : name(std::move(n)), tree("vostatus-" + name) {}
  std::string name;
  wextest::RuntimeTree tree;
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> process;
};

using Client = wextest::KeepingClient;

inline RequestPtr readCommand(Client& c, uint16_t command, Millis timeout = Millis(5000)) {
  return c.next(command, timeout);
}

// True when no frame of the command arrives within the time.
inline bool noCommand(Client& c, uint16_t command, Millis time = Millis(400)) {
  return c.next(command, time) == nullptr;
}

class StatusRig {
 public:
  // The status server's port is fixed first: the organisation server's
  // server list names it.
  explicit StatusRig(StatusRigOptions options = {})
      : options_(std::move(options)), statusPort(static_cast<uint16_t>(wextest::freeListenPort())) {
    orgrig::OrgRigOptions o;
    o.loginServers = 0;
    o.edgeKey = kEdgeKey;
    o.realPorts = {{"3", statusPort}};
    // One session per device type: a user's desktop and mobile stay side
    // by side.
    o.tenantSettings = {{"server_config", "4"}};
    org = std::make_unique<orgrig::OrgLoginRig>(o);
    org->addTenant(kSecondTenantId, kSecondTenantName, secondTenant, "Show two");
    org->setTenantSetting(secondTenant, "server_config", "4");
    if (options_.pushServerPort)
      wextest::addServerRow(org->system, "70", "PushServer", 7, options_.pushServerPort);
    if (options_.rows) options_.rows(*org);
    msg = org->msg.get();
    orgNews = LoginServerRig::peer("OrgNews", "4");
    push = LoginServerRig::peer("PushServer", "7");
    wextest::FakeHttp::Options tls;
    tls.tls = true;
    huawei = std::make_unique<wextest::FakeHttp>(tls);
    tls.ca = huawei->ca();
    jpush = std::make_unique<wextest::FakeHttp>(tls);
    huawei->post("/oauth2/token", [this](const wextest::HttpRequest&, wextest::HttpResponse& res) {
      std::lock_guard<std::mutex> lock(mutex_);
      res.body = tokenReply_;
    });
    huawei->post("/pushsend.do", [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
      res.body = "{\"code\":\"80000000\"}";
    });
    jpush->post("/v3/push", [](const wextest::HttpRequest&, wextest::HttpResponse& res) {
      res.body = "{\"sendno\":\"0\"}";
    });
  }

  ~StatusRig() {
    for (LoginProcess* l : {&l1, &l2})
      if (l->process) l->process->stop();
    if (status) status->stop();
  }

  StatusRig(const StatusRig&) = delete;
  StatusRig& operator=(const StatusRig&) = delete;

  void start() {
    org->startOrg();
    statusTree.addLibraries(WEX_RUNTIME_LIBS);
    statusExe_ = statusTree.addProgram(VOSTATUSSERVER_EXE);
    statusTree.writeEdgeConnections("vostatusserver",
                                    {{"4", "40", org->orgPort, 1},
                                     {"4", "41", orgNews->port(), 1},
                                     {"7", "70", pushPort(), 1}});
    startStatus();
    if (!options_.loginServers) return;
    for (LoginProcess* l : {&l1, &l2}) startLogin(*l);
  }

  // ---- the status server ---------------------------------------------------------
  void startStatus() {
    const std::size_t orgLinks = orgLogins(kStatusName, "3");
    const std::size_t newsLinks = linksFrom(*orgNews, kStatusName);
    launchStatus();
    if (!status->waitPort(statusPort) || !started(*status)) fail("the status server did not start");
    if (!wextest::waitUntil([&] {
          return orgLogins(kStatusName, "3") > orgLinks && linksFrom(*orgNews, kStatusName) > newsLinks;
        }) ||
        (!options_.pushServerPort && !push->waitLogins(1, Millis(10000))))
      fail("the status server's links were not opened");
  }

  void launchStatus() {
    std::vector<std::pair<std::string, std::string>> keys = {{"ServerPort", std::to_string(statusPort)},
                                                             {"ServerName", kStatusName},
                                                             {"EdgeKey", kEdgeKey},
                                                             {"LogLevel", "1"},
                                                             {"ThreadNumber", "4"}};
    if (!options_.noPushSettings) {
      const std::vector<std::pair<std::string, std::string>> pushKeys = {
          {"HwClientId", "10086"},
          {"HwClientSecret", kHwSecret},
          {"HwTokenUrl", huawei->url("/oauth2/token")},
          {"HwPushUrl", huawei->url("/pushsend.do")},
          {"HwAppPkgName", "com.torvik.im"},
          {"HwIconUrl", "https://example.invalid/icon.png"},
          {"JPushAppKey", "e2e-app-key"},
          {"JPushMasterSecret", kJPushSecret},
          {"JPushUrl", jpush->url("/v3/push")},
          {"PushCaFile", huawei->caFile()}};
      keys.insert(keys.end(), pushKeys.begin(), pushKeys.end());
    }
    keys.insert(keys.end(), options_.statusSettings.begin(), options_.statusSettings.end());
    statusTree.writeSettings("vostatusserver", keys);
    std::vector<std::string> env = {"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200",
                                    "WEX_TEST_PUSH_HTTP_TIMEOUT_MS=3000",
                                    "WEX_TEST_HW_TOKEN_RETRY_MS=200"};
    env.insert(env.end(), options_.statusEnv.begin(), options_.statusEnv.end());
    status = std::make_unique<wextest::ServerProcess>(
        std::vector<std::string>{statusExe_, "-console"}, statusTree.file("status"), env);
  }

  // Stops the status server and starts a new one on the same port; the
  // login servers' links come back to it.
  void restartStatus() {
    const std::size_t before1 = statusLogins("L1"), before2 = statusLogins("L2");
    status->stop();
    // The API server's link ended with the server.
    api_.reset();
    startStatus();
    if (options_.loginServers &&
        !(waitStatusLogins("L1", before1 + 1) && waitStatusLogins("L2", before2 + 1)))
      fail("the login servers did not link to the new status server");
  }

  // ---- login servers -----------------------------------------------------------------
  void startLogin(LoginProcess& l) {
    if (l.port == 0) {
      l.tree.addLibraries(WEX_RUNTIME_LIBS);
      exeOf_[l.name] = l.tree.addProgram(VOLOGINSERVER_EXE);
      l.tree.writeEdgeConnections("vologinserver", {{"4", "40", org->orgPort, 3}});
    }
    const std::size_t msgBefore = linksFrom(*msg, l.name);
    const std::size_t statusBefore = statusLogins(l.name);
    const bool fixedPort = l.port != 0;
    for (int attempt = 0;; ++attempt) {
      // Below the ephemeral range: an outgoing link cannot hold the port
      // while the server is down for a restart.
      if (!fixedPort) l.port = static_cast<uint16_t>(wextest::freeListenPort());
      l.tree.writeSettings("vologinserver", {{"ServerPort", std::to_string(l.port)},
                                             {"ServerName", l.name},
                                             {"AreaID", "1001"},
                                             {"EdgeKey", kEdgeKey},
                                             {"LogLevel", "3"},
                                             {"ThreadNumber", "4"}});
      l.process = std::make_unique<wextest::ServerProcess>(
          std::vector<std::string>{exeOf_[l.name], "-console"}, l.tree.file("server"),
          std::vector<std::string>{"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_REQUEST_TIMEOUT_MS=3000",
                                   "WEX_TEST_EDGE_RECONNECT_MS=200"});
      if (l.process->waitPort(l.port) && started(*l.process)) break;
      if (!fixedPort && attempt < 4 &&
          l.process->out().find("Address already in use") != std::string::npos) {
        l.process.reset();
        continue;
      }
      fail(l.name + " did not start:\n" + l.process->out());
    }
    if (!wextest::waitUntil([&] { return linksFrom(*msg, l.name) >= msgBefore + 3; }) ||
        !wextest::waitUntil([&] { return statusLogins(l.name) >= statusBefore + 3; }))
      fail(l.name + "'s links were not opened");
  }

  // SIGKILL: the login server ends without a word to anyone.
  void killLogin(LoginProcess& l) {
    l.process->signal(SIGKILL);
    l.process->stop();
    l.process.reset();
  }

  // ---- users and clients ----------------------------------------------------------------
  // Users of the tenant ("T1" or "T2"), each with its id as login name
  // and the shared password.
  void addUsers(const std::string& tenantId, std::initializer_list<std::string> ids) const {
    for (const auto& id : ids) org->addUser(tenantDb(tenantId), {id, id, kUserPassword});
  }

  // A client logged in through the login server as a user of the tenant;
  // throws when the login was not a success.
  std::unique_ptr<Client> client(LoginProcess& l, const std::string& user,
                                      const std::string& tenant, const std::string& platform = "1",
                                      std::map<std::string, std::string> headers = {},
                                      const std::string& loginFlag = "0") {
    auto c = std::make_unique<Client>(l.port);
    const std::string tenantName = isSecondTenant(tenant) ? kSecondTenantName : orgrig::kTenantName;
    c->send(frame(8, {user, tenantName, platform, kUserPassword, "0", loginFlag, "5.0.1"},
                  std::move(headers), {}, 500));
    auto r = readCommand(*c, 8);
    if (!r || r->flag_ != 0) fail("login of " + user + " at " + l.name + " failed");
    return c;
  }

  // Subscribes the client to the users (";" between them); false without
  // an answer.
  static bool subscribe(Client& c, const std::string& users) {
    c.send(frame(768, {}, {}, users, 768));
    return readCommand(c, 768) != nullptr;
  }
  // The subscriber's next status notice (802) of the user's session of the
  // device type with the status. A phone kept online for pushes keeps its
  // status when its connection drops, so this notice is the only sign
  // outside the status server that the drop was heard.
  static bool nextStatusNotice(Client& subscriber, const std::string& user, const std::string& device,
                               const std::string& status) {
    return subscriber.next(802, Millis(10000), [&](const nio::RequestBuffer& r) {
      return r.params_.size() >= 5 && r.params_[0] == status && r.params_[1] == user && r.params_[4] == device;
    }) != nullptr;
  }

  // A link that logged in as a server of the type, for the commands other
  // servers send and to inject faults.
  std::unique_ptr<Client> peer(const std::string& name, const std::string& type) {
    auto c = std::make_unique<Client>(statusPort);
    c->send(wextest::makeEdgeLogin(name, type, "{" + name + "}", kEdgeKey));
    auto r = c->read();
    if (!r || r->command_ != 16 || r->flag_ != 0) fail("edge login of " + name + " refused");
    return c;
  }

  // ---- what the status server holds ------------------------------------------------
  // The users-status list of the ids, asked as the API server asks.
  std::string usersStatus(const std::string& tenant, const std::string& ids) {
    if (!api_) api_ = peer(kApiName, "10");
    const uint32_t seq = ++apiSequence_;
    api_->send(frame(772, {tenant}, {{"wex_server_type", "3"}, {"_ssid_", tenant}}, ids, seq));
    for (;;) {
      auto r = api_->read(Millis(5000));
      if (!r) {
        api_.reset();
        return "<no answer>";
      }
      if (r->command_ != 772 || r->sequence_ != seq) continue;
      std::string body = r->content_;
      if (header(*r, "datazip") == "1") {
        std::string plain;
        TorvikServer::WexUtils::Utils::instance().UnCompress(body, plain);
        body = plain;
      }
      return body;
    }
  }
  // The statuses the list gives the user ("" when not online).
  std::string statusesOf(const std::string& user, const std::string& tenant) {
    const std::string list = usersStatus(tenant, user);
    const std::string head = "<u s1 =\"" + user + "\" s2=\"";
    const auto at = list.find(head);
    if (at == std::string::npos) return "";
    const auto end = list.find("\"></u>", at);
    return list.substr(at + head.size(), end - at - head.size());
  }
  bool waitStatuses(const std::string& user, const std::string& tenant, const std::string& want,
                    Millis limit = Millis(10000)) {
    return wextest::waitUntil([&] { return statusesOf(user, tenant) == want; }, limit);
  }
  // One count answer (100, 101, 102) asked by the API server.
  std::vector<std::string> count(uint16_t command, std::vector<std::string> params = {}) {
    if (!api_) api_ = peer(kApiName, "10");
    const uint32_t seq = ++apiSequence_;
    api_->send(frame(command, std::move(params), {}, {}, seq));
    auto r = readCommand(*api_, command);
    return r ? r->params_ : std::vector<std::string>{"<no answer>"};
  }

  // ---- fakes ----------------------------------------------------------------------------
  // Sends a frame on the newest open link a server opened to the fake.
  bool sendFrom(FakePeer& fake, const std::string& serverName, const nio::ResponseBuffer& f) {
    auto logins = fake.frames(16);
    for (auto it = logins.rbegin(); it != logins.rend(); ++it) {
      if (it->request->params_.empty() || it->request->params_[0] != serverName) continue;
      if (fake.send(it->link, f)) return true;
    }
    return false;
  }
  void setTokenReply(const std::string& reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    tokenReply_ = reply;
  }
  std::size_t httpCalls(const wextest::FakeHttp& server, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }

  // ---- logs --------------------------------------------------------------------------
  std::string statusLog() const { return logsUnder(statusTree.file("bin/log")); }
  // The end of the status server's log, for a failed test.
  std::string output() const {
    const std::string log = statusLog();
    return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
  }
  // Edge logins of the server's links that the status server logged.
  std::size_t statusLogins(const std::string& name) const {
    return wextest::occurrences(statusLog(), "EdgeLoginHandle: " + name + " (type 2) logged in");
  }
  bool waitStatusLogins(const std::string& name, std::size_t n) {
    return wextest::waitUntil([&] { return statusLogins(name) >= n; });
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string out = status ? status->out() + "\n--- stderr ---\n" + status->err() : "";
    throw std::runtime_error(what + "\n--- status server stdout ---\n" + out +
                             "\n--- status server log ---\n" + output() +
                             "\n--- organisation server log ---\n" + org->orgLog());
  }

  static constexpr const char* kHwSecret = "hw-e2e-client-secret";
  static constexpr const char* kJPushSecret = "jpush-e2e-master-secret";

  StatusRigOptions options_;
  // Declared before the organisation server, which ends before it goes.
  wextest::TestDatabase secondTenant{"oten2", true};
  std::unique_ptr<orgrig::OrgLoginRig> org;
  FakePeer* msg = nullptr;  // the organisation rig's
  std::unique_ptr<FakePeer> orgNews, push;
  std::unique_ptr<wextest::FakeHttp> huawei, jpush;
  wextest::RuntimeTree statusTree{"vostatus-e2e"};
  uint16_t statusPort = 0;
  std::unique_ptr<wextest::ServerProcess> status;
  LoginProcess l1{"L1"}, l2{"L2"};

 private:
  static bool started(wextest::ServerProcess& p) {
    return wextest::waitUntil(
        [&] { return p.out().find("start OK") != std::string::npos || !p.running(); }) &&
           p.out().find("start OK") != std::string::npos;
  }

  // Edge logins of the named server that the organisation server logged.
  std::size_t orgLogins(const std::string& name, const std::string& type) const {
    return wextest::occurrences(logsUnder(org->tree.file("bin/log/voorgserver")),
                       "EdgeLoginHandle: " + name + " (type " + type + ") logged in");
  }

  static bool isSecondTenant(const std::string& id) {
    return TorvikServer::WexCommon::CompareNoCase(id, kSecondTenantId) == 0;
  }
  const wextest::TestDatabase& tenantDb(const std::string& id) const {
    return isSecondTenant(id) ? secondTenant : org->tenant;
  }

  // Edge logins the fake received from the named server.
  static std::size_t linksFrom(FakePeer& fake, const std::string& serverName) {
    std::size_t n = 0;
    for (const auto& f : fake.frames(16))
      n += !f.request->params_.empty() && f.request->params_[0] == serverName;
    return n;
  }

  static std::string logsUnder(const std::string& folder) {
    std::string text;
    namespace bfs = boost::filesystem;
    boost::system::error_code ec;
    if (!bfs::exists(folder, ec)) return text;
    std::vector<std::string> files;
    for (bfs::recursive_directory_iterator it(folder, ec), end; it != end; it.increment(ec))
      if (bfs::is_regular_file(it->path(), ec)) files.push_back(it->path().string());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) text += wextest::readFile(f);
    return text;
  }

  uint16_t pushPort() const { return options_.pushServerPort ? options_.pushServerPort : push->port(); }

  std::string statusExe_;
  std::map<std::string, std::string> exeOf_;
  std::unique_ptr<Client> api_;
  uint32_t apiSequence_ = 1000;
  std::mutex mutex_;
  std::string tokenReply_ = "{\"access_token\":\"e2e-hw-token-1\",\"expires_in\":3600}";
};

}  // namespace e2e
