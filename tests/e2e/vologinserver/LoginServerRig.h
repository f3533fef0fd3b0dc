// The login server as a process with fake backends around it: the status
// ("3"), organisation ("4"), message ("5"), group ("6"), push ("7") and file
// ("8") servers. The edge-connection list names the organisation and file
// servers; the organisation server's answer to 117 lists the others, so the
// server must open its links to them from that answer. Periods the network
// library fixes are shortened through the WEX_TEST_* environment.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/TempDir.h"
#include "core/Wait.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/ServerProcess.h"
#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace e2e {

namespace nio = TorvikServer::WexNetIO;
using wextest::FakePeer;
using wextest::FrameClient;
using Millis = std::chrono::milliseconds;
using RequestPtr = nio::RequestBufferPtr;

constexpr const char* kEdgeKey = "e2e-edge-key";
constexpr const char* kServerName = "LoginE2E";

struct TenantSetting {
  std::string id;
  int sflag = 0;
  int cflag = 0;
  int msgencrypt = 0;
};

struct RigOptions {
  std::string areaId = "1001";
  std::string interconnect = "0";
  // T1: one session per platform class; T2: one per user; TA/TS: enciphered.
  std::vector<TenantSetting> tenants = {
      {"T1", 4, 0, 0}, {"T2", 0, 0, 0}, {"TA", 4, 0, 1}, {"TS", 4, 0, 2}};
  // Installed through msgencryptkey of the reply to 118; empty: not sent.
  std::string messageKey;
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<wextest::EdgeEntry> extraEdges;
  int requestTimeoutMs = 3000;
  int heartbeatMs = 0;  // 0: the production period
  std::vector<std::string> env;
  std::map<std::string, std::string> statusLoginHeaders;
  int fileLinks = 2;
  // The port of a real file server to link to instead of the fake one (0).
  int fileServerPort = 0;
  int threads = 4;
  std::string logLevel = "3";
  // Whether the fake backends keep the frames they get (a benchmark's
  // keep none).
  bool recordPeers = true;
  // Servers of these types are listed with these ports in the answer to 117
  // in place of their fake peer's (a real server under test); the start
  // does not wait for the fake peer's links then.
  std::map<std::string, uint16_t> listedPorts;
  // Servers of these types are listed by this host name in place of
  // 127.0.0.1 (a name the resolver's seam answers, WEX_TEST_LOOKUPS); the
  // start does not wait for their links.
  std::map<std::string, std::string> listedHosts;
  // More servers listed ahead of the fake peers, each (id, host name,
  // type) at port 1: names the seam holds, so that their lookups are under
  // way before any other's.
  std::vector<std::array<std::string, 3>> listedFirst;
};

inline std::string header(const nio::RequestBuffer& r, const std::string& name) {
  auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}
inline bool hasHeader(const nio::RequestBuffer& r, const std::string& name) {
  return r.headers_.count(name) != 0;
}
// Names beginning and ending with "_".
inline std::vector<std::string> internalHeaders(const nio::RequestBuffer& r) {
  std::vector<std::string> out;
  for (const auto& h : r.headers_)
    if (h.first.size() >= 2 && h.first.front() == '_' && h.first.back() == '_') out.push_back(h.first);
  return out;
}

inline nio::ResponseBuffer frame(uint16_t command, std::vector<std::string> params = {},
                                 std::map<std::string, std::string> headers = {},
                                 std::string body = {}, uint32_t sequence = 0, uint8_t flag = 0) {
  nio::ResponseBuffer f =
      wextest::makeFrame(command, std::move(params), std::move(headers), std::move(body),
                         nio::kCipherNone, sequence);
  f.flag_ = flag;
  return f;
}

// The login parameters a client sends: name, tenant, platform, two texts,
// the login flag and the client version.
inline std::vector<std::string> loginParams(const std::string& user, const std::string& tenant,
                                            const std::string& platform,
                                            const std::string& loginFlag = "0") {
  return {user, tenant, platform, "pwd-digest", "x", loginFlag, "5.0.1"};
}

// True once the server printed its start line; false when it ended first
// or the time ran out.
inline bool waitStartLine(wextest::ServerProcess& server,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (server.out().find("start OK") != std::string::npos) return true;
    if (!server.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The display name the fake organisation server gives a user.
inline std::string displayName(const std::string& user) { return "Name " + user; }

class LoginServerRig {
 public:
  explicit LoginServerRig(RigOptions options = {}) : options_(std::move(options)) {
    const bool r = options_.recordPeers;
    status = peer("StatusServer", "3", options_.statusLoginHeaders, r);
    org = peer("OrgServer", "4", {}, r);
    msg = peer("MsgServer", "5", {}, r);
    group = peer("GroupServer", "6", {}, r);
    push = peer("PushServer", "7", {}, r);
    file = peer("FileServer", "8", {}, r);
    scriptOrganisation();
  }

  ~LoginServerRig() {
    if (server) server->stop();
  }

  LoginServerRig(const LoginServerRig&) = delete;
  LoginServerRig& operator=(const LoginServerRig&) = delete;

  // Starts the server and waits until its port accepts and its links to the
  // listed servers passed their edge logins. Throws with the server's output
  // when it does not get there.
  void start() {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    const std::string exe = tree.addProgram(VOLOGINSERVER_EXE);
    const int filePort = options_.fileServerPort ? options_.fileServerPort : file->port();
    std::vector<wextest::EdgeEntry> edges = {{"4", "40", org->port(), 3},
                                             {"8", "80", filePort, options_.fileLinks}};
    edges.insert(edges.end(), options_.extraEdges.begin(), options_.extraEdges.end());
    tree.writeEdgeConnections("vologinserver", edges);
    // A port found free can be taken by another test before the server binds
    // it; the server then ends on "Address already in use", and we try again
    // on a new port.
    for (int attempt = 0;; ++attempt) {
      port = static_cast<uint16_t>(wextest::freePort());
      launch(exe);
      if (server->waitPort(port) && waitStarted()) break;
      if (attempt < 4 && server->out().find("Address already in use") != std::string::npos) {
        server.reset();
        continue;
      }
      fail("the login server's port never accepted");
    }
    for (const auto& p : peers()) {
      if (options_.listedPorts.count(typeOf(p.second)) || options_.listedHosts.count(typeOf(p.second))) continue;
      const bool isFile = p.second == file.get();
      if (isFile && options_.fileServerPort) continue;
      const std::size_t links = isFile ? static_cast<std::size_t>(options_.fileLinks) : 3;
      if (p.second->waitLogins(links, Millis(10000))) continue;
      if (isFile) fail("links to the file server were not opened");
      fail("links to a listed server were not opened: " + linkReport());
    }
  }

  // True once the server printed its start line; false when it ended first.
  bool waitStarted() { return waitStartLine(*server); }

  void launch(const std::string& exe) {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ServerPort", std::to_string(port)},
        {"ServerName", kServerName},
        {"AreaID", options_.areaId},
        {"InterconnectMode", options_.interconnect},
        {"EdgeKey", kEdgeKey},
        {"LogLevel", options_.logLevel},
        {"ThreadNumber", std::to_string(options_.threads)}};
    keys.insert(keys.end(), options_.settings.begin(), options_.settings.end());
    tree.writeSettings("vologinserver", keys);

    std::vector<std::string> env = {
        "WEX_TEST_EDGE_TIMER_MS=50",
        "WEX_TEST_EDGE_REQUEST_TIMEOUT_MS=" + std::to_string(options_.requestTimeoutMs),
        "WEX_TEST_EDGE_RECONNECT_MS=200"};
    if (options_.heartbeatMs > 0)
      env.push_back("WEX_TEST_EDGE_HEARTBEAT_MS=" + std::to_string(options_.heartbeatMs));
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe, "-console"},
                                                      tree.file("server"), env);
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string out = server ? server->out() + "\n--- stderr ---\n" + server->err() : "";
    throw std::runtime_error(what + "\n--- server stdout ---\n" + out + "\n--- server log ---\n" +
                             logText());
  }

  // The server's log files (the last 20000 bytes).
  std::string logText() const { return wextest::readFilesBelow(tree.file("bin/log")); }

  // Links and logins per peer, and what the organisation server was asked.
  std::string linkReport() {
    std::string r;
    for (const auto& p : peers()) {
      r += std::string(p.first) + " links " + std::to_string(p.second->acceptedLinks()) +
           " logins " + std::to_string(p.second->loginsAccepted()) + "/" +
           std::to_string(p.second->loginsRefused()) + "; ";
    }
    r += "org got 118 x" + std::to_string(org->count(118)) + ", 117 x" +
         std::to_string(org->count(117));
    return r;
  }

  // The six fake backends with the names the reports give them.
  std::vector<std::pair<const char*, FakePeer*>> peers() const {
    return {{"status", status.get()}, {"org", org.get()},   {"msg", msg.get()},
            {"group", group.get()},   {"push", push.get()}, {"file", file.get()}};
  }

  // Lets the status server's links go, so that the server opens new ones;
  // their edge logins ask for a synchronisation when the rig was built with
  // syncstatus. The first 773 on one of the new links (null when none came):
  // a link opened earlier, at start or on a retry under load, may still be
  // sending the document it was given then.
  RequestPtr nextStatusDocument() {
    const int firstNew = static_cast<int>(status->acceptedLinks());
    status->closeLinks();
    RequestPtr document;
    wextest::waitUntil(
        [&] {
          for (const auto& f : status->frames(773)) {
            if (f.link < firstNew) continue;
            document = f.request;
            return true;
          }
          return false;
        },
        Millis(10000));
    return document;
  }

  // The fake organisation server's answer to a login: names beginning with
  // "refused" are refused with 401, everyone else gets a token and a note.
  static nio::ResponseBuffer loginAnswer(const nio::RequestBuffer& r) {
    const std::string user = r.params_.size() > 0 ? r.params_[0] : "";
    const std::string tenant = r.params_.size() > 1 ? r.params_[1] : "";
    if (user.rfind("refused", 0) == 0) return FakePeer::replyTo(r, {"8", "401"}, {}, {}, 1);
    return FakePeer::replyTo(r, {user, tenant, user, displayName(user)},
                             {{"_loginflag_", r.params_.size() > 5 ? r.params_[5] : "0"},
                              {"_token_", "token-" + user},
                              {"orgnote", "welcome"}});
  }

  std::unique_ptr<FrameClient> connect() { return std::make_unique<FrameClient>(port); }

  // Logs the client in through the fake organisation server; the reply (null
  // when none came).
  RequestPtr login(FrameClient& c, const std::string& user, const std::string& tenant,
                   const std::string& platform = "1",
                   std::map<std::string, std::string> headers = {}, uint32_t sequence = 500,
                   const std::string& loginFlag = "0") {
    c.send(frame(8, loginParams(user, tenant, platform, loginFlag), std::move(headers), {},
                 sequence));
    return c.read();
  }

  // A client that logged in; throws when the login was not answered as a success.
  std::unique_ptr<FrameClient> loggedIn(const std::string& user, const std::string& tenant,
                                        const std::string& platform = "1",
                                        std::map<std::string, std::string> headers = {}) {
    auto c = connect();
    auto r = login(*c, user, tenant, platform, std::move(headers));
    if (!r || r->command_ != 8 || r->flag_ != 0) fail("login of " + user + " failed");
    return c;
  }

  // The server's area-routing log and console output.
  std::string output() const { return server ? server->out() : std::string(); }

  RigOptions options_;
  wextest::RuntimeTree tree{"vologin-e2e"};
  uint16_t port = 0;
  std::unique_ptr<FakePeer> status, org, msg, group, push, file;
  std::unique_ptr<wextest::ServerProcess> server;

  static std::unique_ptr<FakePeer> peer(const std::string& name, const std::string& type,
                                        std::map<std::string, std::string> loginHeaders = {},
                                        bool record = true) {
    FakePeer::Options o;
    o.record = record;
    o.edgeKey = kEdgeKey;
    o.name = name;
    o.type = type;
    o.loginHeaders = std::move(loginHeaders);
    return std::make_unique<FakePeer>(o);
  }

 private:
  std::string typeOf(const FakePeer* p) const {
    const std::pair<const FakePeer*, const char*> types[] = {
        {status.get(), "3"}, {org.get(), "4"}, {msg.get(), "5"},
        {group.get(), "6"},  {push.get(), "7"}, {file.get(), "8"}};
    for (const auto& t : types)
      if (t.first == p) return t.second;
    return std::string();
  }

  std::string serverList() const {
    std::string body = "<l>";
    auto add = [&](const std::string& id, uint16_t p, const std::string& type) {
      const auto listed = options_.listedPorts.find(type);
      if (listed != options_.listedPorts.end()) p = listed->second;
      const auto named = options_.listedHosts.find(type);
      const std::string host = named != options_.listedHosts.end() ? named->second : "127.0.0.1";
      body += "<s s1='" + id + "' s2='rec' s3='" + host + "' d4='" + std::to_string(p) + "' d5='" +
              type + "'/>";
    };
    for (const auto& first : options_.listedFirst)
      body += "<s s1='" + first[0] + "' s2='rec' s3='" + first[1] + "' d4='1' d5='" + first[2] + "'/>";
    add("30", status->port(), "3");
    add("40", org->port(), "4");
    add("50", msg->port(), "5");
    add("60", group->port(), "6");
    add("70", push->port(), "7");
    add("80", file->port(), "8");
    return body + "</l>";
  }

  void scriptOrganisation() {
    std::string flags;
    for (const auto& t : options_.tenants) {
      if (!flags.empty()) flags += "|";
      flags += "ssid=" + t.id + ";sflag=" + std::to_string(t.sflag) +
               ";cflag=" + std::to_string(t.cflag) + ";msgencrypt=" + std::to_string(t.msgencrypt);
    }
    std::map<std::string, std::string> sys = {{"saasflags", flags}, {"type", ""}, {"other", "x"}};
    if (!options_.messageKey.empty()) {
      auto& u = TorvikServer::WexUtils::Utils::instance();
      std::string wrapped = options_.messageKey;
      const std::string builtIn = u.defaultMsgEncryptKey();
      u.encrypt(wrapped, builtIn.c_str());
      sys["msgencryptkey"] = wrapped;
    }
    org->on(118, FakePeer::answer([sys](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {r.params_.empty() ? "0" : r.params_[0]}, sys);
    }));
    const std::string list = serverList();
    org->on(117, FakePeer::answer([list](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {r.params_.empty() ? "0" : r.params_[0]}, {{"serverid", ""}},
                               list);
    }));
    org->on(8, FakePeer::answer(&LoginServerRig::loginAnswer));
  }
};

// True when nothing arrives on the client within the time.
inline bool quiet(FrameClient& c, Millis time = Millis(300)) { return c.read(time) == nullptr; }

// Sends the keep-alive (113); the answer, null when none came in the time.
inline RequestPtr keepAlive(FrameClient& c, uint32_t sequence, Millis time = Millis(5000)) {
  c.send(frame(113, {}, {}, {}, sequence));
  return c.read(time);
}

// True when the keep-alive goes unanswered: the connection is not logged in.
inline bool keepAliveIgnored(FrameClient& c, uint32_t sequence, Millis time = Millis(300)) {
  return keepAlive(c, sequence, time) == nullptr;
}

}  // namespace e2e
