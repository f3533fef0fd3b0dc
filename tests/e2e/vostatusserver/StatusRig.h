// The status server as a process between two real login servers (L1, L2),
// each from a runtime tree of its own, with fakes for what is not built
// yet: the organisation server answers the login servers' 118, 117 and
// client logins (8) and takes the status server's link; the message server
// takes the login servers' links, so a test can inject notices on them; the
// push server records the status server's pushes (900), unless a real one
// is given (pushServerPort); Huawei push and
// JPush are HTTPS fakes with the test CA. The organisation server is faked
// in this one place (org and scriptOrganisation) until it is built.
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
#include "core/FakeHttp.h"
#include "core/TestCa.h"
#include "core/Wait.h"
#include "wexutils/Utils.h"

namespace e2e {

constexpr const char* kStatusName = "StatusE2E";
constexpr const char* kApiName = "ApiE2E";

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
};

// A login server of the rig.
struct LoginProcess {
  explicit LoginProcess(std::string n) : name(std::move(n)), tree("vostatus-" + name) {}
  std::string name;
  wextest::RuntimeTree tree;
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> process;
};

// A frame client that keeps what it read past: frames of two roads (a
// reply relayed by one link, a notice by another) may arrive in either
// order, so a frame read while waiting for another command is kept for a
// later wait on its own.
class Client : public FrameClient {
 public:
  using FrameClient::FrameClient;

  using Match = std::function<bool(const nio::RequestBuffer&)>;

  // The next frame of the command (that the match accepts), a kept one
  // first; null when none came.
  RequestPtr next(uint16_t command, Millis timeout = Millis(5000), const Match& match = nullptr) {
    auto wanted = [&](const RequestPtr& r) { return r->command_ == command && (!match || match(*r)); };
    for (auto it = held_.begin(); it != held_.end(); ++it) {
      if (!wanted(*it)) continue;
      RequestPtr r = *it;
      held_.erase(it);
      return r;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      RequestPtr r = read(left);
      if (!r) return nullptr;
      if (wanted(r)) return r;
      held_.push_back(std::move(r));
    }
  }

 private:
  std::deque<RequestPtr> held_;
};

inline RequestPtr readCommand(Client& c, uint16_t command, Millis timeout = Millis(5000)) {
  return c.next(command, timeout);
}

// True when no frame of the command arrives within the time.
inline bool noCommand(Client& c, uint16_t command, Millis time = Millis(400)) {
  return c.next(command, time) == nullptr;
}

class StatusRig {
 public:
  explicit StatusRig(StatusRigOptions options = {}) : options_(std::move(options)) {
    org = LoginServerRig::peer("OrgServer", "4");
    msg = LoginServerRig::peer("MsgServer", "5");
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
    scriptOrganisation();
  }

  ~StatusRig() {
    for (LoginProcess* l : {&l1, &l2})
      if (l->process) l->process->stop();
    if (status) status->stop();
  }

  StatusRig(const StatusRig&) = delete;
  StatusRig& operator=(const StatusRig&) = delete;

  void start() {
    statusTree.addLibraries(WEX_RUNTIME_LIBS);
    statusExe_ = statusTree.addProgram(VOSTATUSSERVER_EXE);
    statusTree.writeEdgeConnections("vostatusserver",
                                    {{"4", "40", org->port(), 1}, {"7", "70", pushPort(), 1}});
    startStatus();
    if (!options_.loginServers) return;
    for (LoginProcess* l : {&l1, &l2}) startLogin(*l);
  }

  // ---- the status server ---------------------------------------------------------
  void startStatus() {
    const std::size_t orgLinks = linksFrom(*org, kStatusName);
    for (int attempt = 0;; ++attempt) {
      if (!restarting_ && (statusPort == 0 || attempt > 0))
        statusPort = static_cast<uint16_t>(wextest::freePort());
      launchStatus();
      if (status->waitPort(statusPort) && started(*status)) break;
      if (attempt < 4 && status->out().find("Address already in use") != std::string::npos &&
          !restarting_) {
        status.reset();
        continue;
      }
      fail("the status server did not start");
    }
    if (!wextest::waitUntil([&] { return linksFrom(*org, kStatusName) > orgLinks; }) ||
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
    restarting_ = true;
    startStatus();
    restarting_ = false;
    if (options_.loginServers &&
        !(waitStatusLogins("L1", before1 + 1) && waitStatusLogins("L2", before2 + 1)))
      fail("the login servers did not link to the new status server");
  }

  // ---- login servers -----------------------------------------------------------------
  void startLogin(LoginProcess& l) {
    if (l.port == 0) {
      l.tree.addLibraries(WEX_RUNTIME_LIBS);
      exeOf_[l.name] = l.tree.addProgram(VOLOGINSERVER_EXE);
      l.tree.writeEdgeConnections("vologinserver", {{"4", "40", org->port(), 3}});
    }
    const std::size_t msgBefore = linksFrom(*msg, l.name);
    const std::size_t statusBefore = statusLogins(l.name);
    const bool fixedPort = l.port != 0;
    for (int attempt = 0;; ++attempt) {
      if (!fixedPort) l.port = static_cast<uint16_t>(wextest::freePort());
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

  // ---- clients -------------------------------------------------------------------------
  // A client logged in through the login server (the fake organisation
  // server accepts everyone); throws when the login was not a success.
  std::unique_ptr<Client> client(LoginProcess& l, const std::string& user,
                                      const std::string& tenant, const std::string& platform = "1",
                                      std::map<std::string, std::string> headers = {},
                                      const std::string& loginFlag = "0") {
    auto c = std::make_unique<Client>(l.port);
    c->send(frame(8, loginParams(user, tenant, platform, loginFlag), std::move(headers), {}, 500));
    auto r = readCommand(*c, 8);
    if (!r || r->flag_ != 0) fail("login of " + user + " at " + l.name + " failed");
    return c;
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
    const std::string line = "EdgeLoginHandle: " + name + " (type 2) logged in";
    const std::string log = statusLog();
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
  bool waitStatusLogins(const std::string& name, std::size_t n) {
    return wextest::waitUntil([&] { return statusLogins(name) >= n; });
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string out = status ? status->out() + "\n--- stderr ---\n" + status->err() : "";
    throw std::runtime_error(what + "\n--- status server stdout ---\n" + out +
                             "\n--- status server log ---\n" + output());
  }

  static constexpr const char* kHwSecret = "hw-e2e-client-secret";
  static constexpr const char* kJPushSecret = "jpush-e2e-master-secret";

  StatusRigOptions options_;
  std::unique_ptr<FakePeer> org, msg, push;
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

  // The organisation server as the login servers need it: the tenants'
  // flags (118), the servers to link to (117: this status server and the
  // fake message server) and an answer to every client login (8).
  void scriptOrganisation() {
    std::map<std::string, std::string> sys = {
        {"saasflags", "ssid=T1;sflag=4;cflag=0;msgencrypt=0|ssid=T2;sflag=4;cflag=0;msgencrypt=0"},
        {"type", ""}};
    org->on(118, FakePeer::answer([sys](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {r.params_.empty() ? "0" : r.params_[0]}, sys);
    }));
    org->on(117, FakePeer::answer([this](const nio::RequestBuffer& r) {
      auto entry = [](const std::string& id, uint16_t p, const std::string& type) {
        return "<s s1='" + id + "' s2='rec' s3='127.0.0.1' d4='" + std::to_string(p) + "' d5='" +
               type + "'/>";
      };
      std::string list = "<l>" + entry("30", statusPort, "3") + entry("50", msg->port(), "5");
      if (options_.pushServerPort) list += entry("70", options_.pushServerPort, "7");
      list += "</l>";
      return FakePeer::replyTo(r, {r.params_.empty() ? "0" : r.params_[0]}, {{"serverid", ""}},
                               list);
    }));
    org->on(8, FakePeer::answer(&LoginServerRig::loginAnswer));
  }

  uint16_t pushPort() const { return options_.pushServerPort ? options_.pushServerPort : push->port(); }

  std::string statusExe_;
  std::map<std::string, std::string> exeOf_;
  std::unique_ptr<Client> api_;
  uint32_t apiSequence_ = 1000;
  bool restarting_ = false;
  std::mutex mutex_;
  std::string tokenReply_ = "{\"access_token\":\"e2e-hw-token-1\",\"expires_in\":3600}";
};

}  // namespace e2e
