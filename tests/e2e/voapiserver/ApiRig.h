// The API server as a process: its real executable from a runtime tree, the
// system database in the private MariaDB (its sys_server row and its
// administrators), and the backends it forwards to.
//
// The backends are the suite's own servers, run from the same runtime tree
// on the same system and tenant databases (OrgLoginRig's, which also starts
// the organisation server): status "3", organisation "4", message "5",
// group "6", push "7" and file "8". A test names the types it wants served
// by a FakePeer instead (standIns): a backend that stays silent, refuses
// the link, replies twice, or whose frame the test looks at. The watchdog
// "9" is always a FakePeer; its real server has tests of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "db/SystemRows.h"
#include "net/FakePeer.h"
#include "net/ServerProcess.h"
#include "net/TextClient.h"
#include "rig/OrgLoginRig.h"
#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace apie2e {

namespace nio = TorvikServer::WexNetIO;
using wextest::FakePeer;
using wextest::TextClient;
using wextest::TextReply;
using Millis = std::chrono::milliseconds;
using Headers = std::map<std::string, std::string>;
using Settings = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kApiEdgeKey = "api-e2e-edge-key";
constexpr const char* kApiServerName = "APIServer";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "Adm1n pass";
// The tenant's users the rig adds (tenant T1 of OrgLoginRig).
constexpr const char* kUserPassword = "user-pass";

inline std::string headerOf(const nio::RequestBuffer& r, const std::string& name) {
  const auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}

inline std::string param(const nio::RequestBuffer& r, std::size_t i) {
  return i < r.params_.size() ? r.params_[i] : std::string();
}

// The stand-ins of the backends, each answering the few commands the tests
// that use one send it as that server does: status "3", organisation "4",
// message "5", group "6", push "7", file "8", and a watchdog "9" for the
// tests that need none of their own.
class Backends {
 public:
  explicit Backends(const std::string& edgeKey = kApiEdgeKey) : edgeKey_(edgeKey) {
    status = peer("StatusServer", "3");
    org = peer("OrgServer", "4");
    msg = peer("MsgServer", "5");
    group = peer("GroupServer", "6");
    push = peer("PushServer", "7");
    file = peer("FileServer", "8");
    watchdog = peer("WatchDogServer", "9");
    scriptOrganisation();
    scriptStatus();
    msg->on(601, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.size() < 2) return FakePeer::replyTo(r, {"220"}, {}, {}, 1);
      const std::string id = headerOf(r, "msgid");
      return FakePeer::replyTo(r, {id.empty() ? "NEW-UUID" : id});
    }));
    watchdog->on(944, FakePeer::answer(&Backends::watchdogAnswer));
    watchdog->on(945, FakePeer::answer(&Backends::watchdogAnswer));
  }

  // The peers by server type, with the links the API server keeps to each.
  std::vector<std::pair<std::string, FakePeer*>> all() const {
    return {{"3", status.get()}, {"4", org.get()},   {"5", msg.get()},      {"6", group.get()},
            {"7", push.get()},   {"8", file.get()},  {"9", watchdog.get()}};
  }

  std::unique_ptr<FakePeer> status, org, msg, group, push, file, watchdog;

  // The watchdog's answer: the request's command and sequence, its service
  // headers, and the state ("1" running).
  static nio::ResponseBuffer watchdogAnswer(const nio::RequestBuffer& r) {
    return FakePeer::replyTo(r, {},
                             {{"voservercode", headerOf(r, "voservercode")},
                              {"serverip", headerOf(r, "serverip")},
                              {"serverport", headerOf(r, "serverport")},
                              {"status", "1"}});
  }

  // The 772 list of the status server: one user element per parameter;
  // compressed and marked with DataZip from 4001 bytes on.
  static std::string statusList(const std::vector<std::string>& users) {
    std::string list = "<l>";
    for (const auto& u : users) list += "<u s1='" + u + "' s2='1' s3='pc'/>";
    return list + "</l>";
  }

 private:
  std::unique_ptr<FakePeer> peer(const std::string& name, const std::string& type) {
    FakePeer::Options o;
    o.edgeKey = edgeKey_;
    o.name = name;
    o.type = type;
    return std::make_unique<FakePeer>(o);
  }

  void scriptOrganisation() {
    // Cache changes: the outcome first ("0" done), then the request's own.
    auto outcome = FakePeer::answer([](const nio::RequestBuffer& r) {
      std::vector<std::string> params = {"0"};
      params.insert(params.end(), r.params_.begin(), r.params_.end());
      return FakePeer::replyTo(r, params);
    });
    for (uint16_t c = 1000; c <= 1005; ++c) org->on(c, outcome);
    for (uint16_t c = 1024; c <= 1037; ++c) org->on(c, outcome);
    for (uint16_t c = 1056; c <= 1070; ++c) org->on(c, outcome);
    org->on(507, FakePeer::answer([](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {"a", "b", "c", "d"}, {{"h1", "1"}, {"h2", "2"}});
    }));
  }

  void scriptStatus() {
    status->on(772, FakePeer::answer([](const nio::RequestBuffer& r) {
      std::string list = statusList(r.params_);
      Headers headers;
      if (list.size() >= 4001) {
        std::string zipped;
        TorvikServer::WexUtils::Utils::instance().Compress(list, zipped);
        list.swap(zipped);
        headers["DataZip"] = "1";
      }
      return FakePeer::replyTo(r, {}, headers, list);
    }));
    for (uint16_t c : {774, 776})
      status->on(c, FakePeer::answer([](const nio::RequestBuffer& r) {
        return FakePeer::replyTo(r, {}, {{"status", "0"}});
      }));
  }

  std::string edgeKey_;
};

// A real server of the suite run from the rig's runtime tree.
struct RealBackend {
  RealBackend() = default;
  RealBackend(std::string t, std::string w, std::string n, std::string b, Settings k = {})
      : type(std::move(t)), word(std::move(w)), name(std::move(n)), built(std::move(b)), keys(std::move(k)) {}
  std::string type;
  std::string word;   // e.g. "vostatusserver"
  std::string name;   // its ServerName
  std::string built;  // the built program
  Settings keys;      // its settings beyond the rig's own
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> process;
  bool running() const { return process && process->running(); }
};

struct ApiRigOptions {
  // Server types served by their FakePeers instead of the real servers.
  std::set<std::string> standIns;
  // Keys of voapiserver.conf besides the rig's own (or instead: ownSettings);
  // a value "{port}" stands for the port the rig chose.
  std::vector<std::pair<std::string, std::string>> settings;
  bool ownSettings = false;
  // The sys_server row of this server (type "10"); empty name: no row.
  std::string rowName = kApiServerName;
  // Server types to list in edgeconnection.xml; only these are started.
  std::vector<std::string> listedTypes = {"3", "4", "5", "6", "7", "8", "9"};
  // Peers listed beyond the Backends (the real watchdog, a second one).
  std::vector<wextest::EdgeEntry> extraEdges;
  int linksPerPeer = 2;
  int requestTimeoutMs = 3000;
  std::vector<std::string> env;
  std::string edgeKey = kApiEdgeKey;
  // The administrator the rig adds; empty: none.
  std::string adminLogin = kAdmin;
  bool adminStored = true;
  // Wait until the listed backends saw their edge logins.
  bool waitForLinks = true;
  std::string logLevel = "1";
  // Pool threads of the API server and of the organisation server.
  int threads = 4;
};

// Options listing only these backend types (none: a test of the API
// server's own front), the standIns among them served by FakePeers.
inline ApiRigOptions listing(std::vector<std::string> types, std::set<std::string> standIns = {}) {
  ApiRigOptions o;
  o.listedTypes = std::move(types);
  o.standIns = std::move(standIns);
  return o;
}

class ApiRig {
 public:
  explicit ApiRig(ApiRigOptions options = {})
      : options_(std::move(options)),
        orgRig(orgOptions(options_)),
        db(orgRig.system),
        tenant(orgRig.tenant),
        tree(orgRig.tree),
        backends(options_.edgeKey) {
    tree.addLibraries(WEX_API_RUNTIME_LIBS);
    exe_ = tree.addProgram(VOAPISERVER_EXE);
    pwdTool_ = tree.addProgram(VOAPIADMINPWD_EXE);
    if (!options_.adminLogin.empty())
      addAdmin("A1", options_.adminLogin, kAdminPassword, options_.adminStored);
    // The users the calls name, in the tenant's database.
    for (const char* id : {"U1", "U2", "U3"})
      orgRig.addUser({id, std::string("user-") + id, kUserPassword});
    statusServer = {"3", "vostatusserver", "StatusServer", VOSTATUSSERVER_EXE};
    messageServer = {"5", "vomessageserver", "MsgServer", VOMESSAGESERVER_EXE,
                     {{"DataPath", tree.file("data/msg")}, {"IsZipMsgNte", "0"}, {"ConnPoolSize", "2"}}};
    groupServer = {"6", "vogroupserver", "GroupServer", VOGROUPSERVER_EXE,
                   {{"DataPath", tree.file("data/group")}, {"ConnPoolSize", "2"}}};
    // Nothing here reaches Apple's gateway: no push is sent.
    pushServer = {"7", "vopushserver", "PushServer", VOPUSHSERVER_EXE, {{"ApnsHost", "127.0.0.1"}}};
    fileServer = {"8", "vofileserver", "FileServer", VOFILESERVER_EXE, {{"DataPath", tree.file("data/file")}}};
  }

  ~ApiRig() {
    if (server) server->stop();
    for (RealBackend* b : realBackends())
      if (b->process) b->process->stop();
  }

  ApiRig(const ApiRig&) = delete;
  ApiRig& operator=(const ApiRig&) = delete;

  // The stored form through the tool of the runtime tree.
  std::string storedPassword(const std::string& password) {
    const std::string input = tree.write("pw-" + std::to_string(++tools_), password + "\n");
    const std::string out = tree.file("pw-out-" + std::to_string(tools_));
    const std::string cmd = pwdTool_ + " -i 2000 < '" + input + "' > '" + out + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("voapiadminpwd failed");
    std::string stored = wextest::readFile(out);
    while (!stored.empty() && (stored.back() == '\n' || stored.back() == '\r')) stored.pop_back();
    return stored;
  }

  void addAdmin(const std::string& id, const std::string& login, const std::string& password,
                bool stored = true) {
    const std::string value = stored ? storedPassword(password) : password;
    db.exec("INSERT INTO sys_admin (USER_ID, USER_LOGIN, USER_NAME, USER_PWD) VALUES ('" + id + "', '" +
            login + "', 'Administrator', '" + value + "')");
  }

  void addServerRow(const std::string& id, const std::string& name, int type, int localPort) {
    wextest::addServerRow(db, id, name, type, localPort);
  }

  std::string settingsFile() const {
    return tree.file("im_common/conf/voapiserver/voapiserver.conf");
  }

  void writeSystemIni() {
    tree.write("im_common/conf/system.ini", wextest::settingsText(wextest::systemIniKeys(db)));
  }

  bool listed(const std::string& type) const {
    for (const auto& t : options_.listedTypes)
      if (t == type) return true;
    return false;
  }

  // True when the real server of the type serves it.
  bool real(const std::string& type) const {
    return type != "9" && listed(type) && options_.standIns.count(type) == 0;
  }

  // The port the type is reached on: its real server's or its stand-in's.
  uint16_t portOf(const std::string& type) const {
    if (real(type)) return type == "4" ? orgRig.orgPort : backend(type)->port;
    for (const auto& b : backends.all())
      if (b.first == type) return static_cast<uint16_t>(b.second->port());
    return 0;
  }

  std::vector<wextest::EdgeEntry> edges() const {
    std::vector<wextest::EdgeEntry> out;
    for (const auto& b : backends.all())
      if (listed(b.first)) out.push_back({b.first, b.first + "0", portOf(b.first), options_.linksPerPeer});
    out.insert(out.end(), options_.extraEdges.begin(), options_.extraEdges.end());
    return out;
  }

  // Starts the backends and the server and waits until it listens and the
  // listed backends saw its edge logins; throws with the output otherwise.
  void start() {
    writeSystemIni();
    startRealBackends();
    tree.writeEdgeConnections("voapiserver", edges());
    for (int attempt = 0;; ++attempt) {
      port = static_cast<uint16_t>(wextest::freePort());
      udpPort = static_cast<uint16_t>(wextest::freeUdpPort());
      if (!rowWritten_ && !options_.rowName.empty()) {
        addServerRow("API1", options_.rowName, 10, port);
        rowWritten_ = true;
      } else if (!options_.rowName.empty()) {
        db.exec("UPDATE sys_server SET SERVER_LOCALPORT=" + std::to_string(port) +
                " WHERE SERVER_ID='API1'");
      }
      launch();
      if (server->waitPort(port) && waitStarted()) break;
      if (attempt < 4 && server->out().find("Address already in use") != std::string::npos) {
        server.reset();
        continue;
      }
      fail("the API server did not start");
    }
    if (!options_.waitForLinks) return;
    for (const auto& b : backends.all()) {
      if (!listed(b.first)) continue;
      const bool linked =
          real(b.first) ? waitApiLinks(b.first)
                        : b.second->waitLogins(static_cast<std::size_t>(options_.linksPerPeer), Millis(10000));
      if (!linked) fail("no edge login reached the backend of type " + b.first);
    }
    // The peers listed beyond the backends too: until a link to a peer is
    // verified, a call for it is refused at once. The server opens at least
    // one link per thread to each.
    if (options_.extraEdges.empty()) return;
    std::size_t links = 0;
    for (const auto& e : edges()) links += static_cast<std::size_t>(std::max(e.num, options_.threads));
    if (!wextest::waitUntil(
            [&] { return wextest::occurrences(logText(), "EdgeConnectHandle: link ") >= links; },
            Millis(15000)))
      fail("the server's links were not all verified");
  }

  // The real servers of the listed types: the organisation server first
  // (OrgLoginRig's), then the others at once, each with its row in
  // sys_server and its own links to the servers it talks to.
  void startRealBackends() {
    if (real("4")) orgRig.startOrg();
    std::vector<RealBackend*> started;
    for (RealBackend* b : realBackends())
      if (real(b->type)) {
        b->port = static_cast<uint16_t>(wextest::freePort());
        started.push_back(b);
      }
    tree.writeEdgeConnections("vostatusserver", {{"4", "40", portOf("4"), 1}, {"7", "70", portOf("7"), 1}});
    tree.writeEdgeConnections("vomessageserver", {{"3", "30", portOf("3"), 1}, {"4", "40", portOf("4"), 1}});
    for (const char* word : {"vogroupserver", "vopushserver", "vofileserver"}) tree.writeEdgeConnections(word, {});
    for (RealBackend* b : started) launchReal(*b);
    for (RealBackend* b : started) {
      for (int attempt = 0; !waitOutput(*b->process, "start OK"); ++attempt) {
        if (attempt >= 4 || b->process->out().find("Address already in use") == std::string::npos)
          fail(b->word + " did not start:\n" + b->process->out() + b->process->err());
        b->port = static_cast<uint16_t>(wextest::freePort());
        launchReal(*b);
      }
      if (!b->process->waitPort(b->port)) fail(b->word + " does not listen");
    }
  }

  // The settings, the row that gives the port and the process of a real
  // server, without waiting.
  void launchReal(RealBackend& b) {
    const std::string exe = tree.addProgram(b.built);
    db.exec("DELETE FROM sys_server WHERE SERVER_TYPE = " + b.type);
    addServerRow(b.type + "0", b.name, std::stoi(b.type), b.port);
    Settings keys = {{"ServerPort", std::to_string(b.port)},
                     {"ServerName", b.name},
                     {"LogLevel", "3"},
                     {"ThreadNumber", "2"}};
    if (!options_.edgeKey.empty()) keys.push_back({"EdgeKey", options_.edgeKey});
    keys.insert(keys.end(), b.keys.begin(), b.keys.end());
    tree.writeSettings(b.word, keys);
    b.process = std::make_unique<wextest::ServerProcess>(
        std::vector<std::string>{exe, "-console"}, tree.file(b.word),
        std::vector<std::string>{"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"});
  }

  // The log of a server of the tree, whole.
  std::string logOf(const std::string& word) const {
    return wextest::readFilesBelow(tree.file("bin/log/" + word), std::string::npos);
  }

  // True once the real server of the type logged every link of the API
  // server in.
  bool waitApiLinks(const std::string& type) {
    const std::string word = type == "4" ? "voorgserver" : backend(type)->word;
    const std::string line = "(type 10) logged in its link";
    return wextest::waitUntil(
        [&] { return wextest::occurrences(logOf(word), line) >= static_cast<std::size_t>(options_.linksPerPeer); },
        Millis(15000));
  }

  void launch() {
    std::vector<std::pair<std::string, std::string>> keys;
    if (!options_.ownSettings) {
      keys = {{"ServerPort", std::to_string(port)},
              {"ServerName", kApiServerName},
              {"EdgeKey", options_.edgeKey},
              {"LogLevel", options_.logLevel},
              {"ThreadNumber", std::to_string(options_.threads)}};
    }
    for (auto key : options_.settings) {
      if (key.second == "{port}") key.second = std::to_string(port);
      keys.push_back(key);
    }
    tree.writeSettings("voapiserver", keys);
    std::vector<std::string> env = {
        "WEX_TEST_UDP_PORT=" + std::to_string(udpPort),
        "WEX_TEST_EDGE_TIMER_MS=50",
        "WEX_TEST_EDGE_REQUEST_TIMEOUT_MS=" + std::to_string(options_.requestTimeoutMs),
        "WEX_TEST_EDGE_RECONNECT_MS=200"};
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                      tree.file("server"), env);
  }

  bool waitStarted(Millis limit = Millis(20000)) { return waitOutput(*server, "start OK", limit); }

  static bool waitOutput(wextest::ServerProcess& p, const std::string& text, Millis limit = Millis(20000)) {
    return orgrig::waitOutput(p, text, limit);
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string out = server ? server->out() + "\n--- stderr ---\n" + server->err() : "";
    throw std::runtime_error(what + "\n--- server stdout ---\n" + out + "\n--- server log ---\n" +
                             logText());
  }

  std::string logText() const { return wextest::readFilesBelow(tree.file("bin/log/voapiserver")); }

  std::unique_ptr<TextClient> connect() {
    return std::make_unique<TextClient>(TextClient::Kind::kTcp, port);
  }

  std::unique_ptr<TextClient> udp() {
    return std::make_unique<TextClient>(TextClient::Kind::kUdp, udpPort);
  }

  ApiRigOptions options_;
  // The organisation server, the databases and the runtime tree that all
  // servers of the rig share.
  orgrig::OrgLoginRig orgRig;
  wextest::TestDatabase& db;
  wextest::TestDatabase& tenant;
  wextest::RuntimeTree& tree;
  Backends backends;
  RealBackend statusServer, messageServer, groupServer, pushServer, fileServer;
  uint16_t port = 0;
  uint16_t udpPort = 0;
  std::unique_ptr<wextest::ServerProcess> server;

 private:
  static orgrig::OrgRigOptions orgOptions(const ApiRigOptions& o) {
    orgrig::OrgRigOptions org;
    org.edgeKey = o.edgeKey;
    org.orgLogLevel = "3";
    org.threads = o.threads;
    return org;
  }

  std::vector<RealBackend*> realBackends() {
    return {&pushServer, &statusServer, &messageServer, &groupServer, &fileServer};
  }

  const RealBackend* backend(const std::string& type) const {
    for (const RealBackend* b : {&statusServer, &messageServer, &groupServer, &pushServer, &fileServer})
      if (b->type == type) return b;
    return nullptr;
  }

  std::string exe_;
  std::string pwdTool_;
  int tools_ = 0;
  bool rowWritten_ = false;
};

// ---- calls ------------------------------------------------------------------------

inline std::string xmlText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return out;
}

// One administrative call.
struct Call {
  explicit Call(std::string m, std::vector<std::pair<std::string, std::string>> b = {})
      : method(std::move(m)), body(std::move(b)) {}

  std::string method;
  std::vector<std::pair<std::string, std::string>> body;
  std::string login = kAdmin;
  std::string password = kAdminPassword;
  std::string timestamp = std::to_string(std::time(nullptr));
  std::string authen;  // empty: the right digest

  std::string document() const {
    const std::string digest =
        authen.empty()
            ? TorvikServer::WexUtils::Utils::instance().SHA256Encrypt(timestamp + method + login + password)
            : authen;
    std::string doc = "<request><head><method>" + xmlText(method) + "</method><user-login>" +
                      xmlText(login) + "</user-login><password>" + xmlText(password) +
                      "</password><timestamp>" + xmlText(timestamp) + "</timestamp><authen>" +
                      digest + "</authen></head><body>";
    for (const auto& p : body) doc += "<" + p.first + ">" + xmlText(p.second) + "</" + p.first + ">";
    return doc + "</body></request>";
  }
};

inline std::optional<TextReply> post(TextClient& c, const Call& call, Millis limit = Millis(5000)) {
  c.send(wextest::httpPost(call.document()));
  return c.read(limit);
}

// The text between <tag> and </tag> of a reply document.
inline std::string element(const std::string& doc, const std::string& tag) {
  const std::size_t open = doc.find("<" + tag + ">");
  if (open == std::string::npos) return std::string();
  const std::size_t from = open + tag.size() + 2;
  const std::size_t close = doc.find("</" + tag + ">", from);
  return close == std::string::npos ? std::string() : doc.substr(from, close - from);
}

// The HTTP status of a reply ("" when there is none).
inline std::string status(const std::optional<TextReply>& r) {
  return r && r->words.size() >= 2 ? r->words[1] : std::string();
}

// A fixture that owns one rig per test and shows the server's output and
// log when a test failed.
class ApiTest : public ::testing::Test {
 protected:
  // Builds the rig (prepare) and starts it (start).
  void prepare(ApiRigOptions options = {}) { rig_ = std::make_unique<ApiRig>(std::move(options)); }
  void start(ApiRigOptions options = {}) {
    if (!rig_) prepare(std::move(options));
    try {
      rig_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void TearDown() override {
    if (rig_ && HasFailure() && rig_->server)
      std::cerr << "--- API server output ---\n" << rig_->server->out() << "\n" << rig_->logText();
  }

  ApiRig& rig() { return *rig_; }

  std::unique_ptr<ApiRig> rig_;
};

#define START_API(...) ASSERT_NO_FATAL_FAILURE(start(__VA_ARGS__))

}  // namespace apie2e
