// The API server as a process: its real executable from a runtime tree, the
// system database in the private MariaDB (its sys_server row and its
// administrators), and the backends it forwards to.
//
// The backends are set up in one place, Backends below: the servers that
// exist run as themselves (the status server "3" and the file server "8",
// from the rig's own runtime tree); each server type that does not exist
// yet is a FakePeer answering as that server's Parts say. When a real
// server arrives, its entry there becomes the real process.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/FakePeer.h"
#include "net/ServerProcess.h"
#include "net/TextClient.h"
#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace apie2e {

namespace nio = TorvikServer::WexNetIO;
using wextest::FakePeer;
using wextest::TextClient;
using wextest::TextReply;
using Millis = std::chrono::milliseconds;
using Headers = std::map<std::string, std::string>;

constexpr const char* kApiEdgeKey = "api-e2e-edge-key";
constexpr const char* kApiServerName = "APIServer";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "Adm1n pass";

inline std::string headerOf(const nio::RequestBuffer& r, const std::string& name) {
  const auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}

inline std::string param(const nio::RequestBuffer& r, std::size_t i) {
  return i < r.params_.size() ? r.params_[i] : std::string();
}


// The backends the API server forwards to, each answering as its server
// does: status "3", organisation "4", message "5", group "6", push "7",
// file "8", and a watchdog "9" for the tests that need none of their own.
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
    scriptMessage();
    scriptStatus();
    scriptGroup();
    push->on(1222, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.size() < 4) return FakePeer::replyTo(r, {"220"}, {}, {}, 1);
      return FakePeer::replyTo(r, {}, {{"status", "0"}, {"resultdesc", "cert of " + param(r, 0)}});
    }));
    scriptTenantReload(*file);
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

  static void scriptTenantReload(FakePeer& p) {
    for (uint16_t c : {1004, 1005})
      p.on(c, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r); }));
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
    org->on(209, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (headerOf(r, "_ssid_").empty() || headerOf(r, "_userid_").empty())
        return FakePeer::replyTo(r, {"201"}, {}, {}, 1);
      return FakePeer::replyTo(r, {"0"});
    }));
    org->on(507, FakePeer::answer([](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {"a", "b", "c", "d"}, {{"h1", "1"}, {"h2", "2"}});
    }));
  }

  void scriptMessage() {
    msg->on(601, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.size() < 2) return FakePeer::replyTo(r, {"220"}, {}, {}, 1);
      const std::string id = headerOf(r, "msgid");
      return FakePeer::replyTo(r, {id.empty() ? "NEW-UUID" : id});
    }));
    msg->on(605, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.empty()) return FakePeer::replyTo(r, {"220"}, {}, {}, 1);
      const auto receivers = TorvikServer::WexUtils::Utils::instance().splitString(r.params_[0], ";");
      if (receivers.size() > 1000) return FakePeer::replyTo(r, {"720"}, {}, {}, 1);
      return FakePeer::replyTo(r, {"MASS-" + std::to_string(receivers.size())});
    }));
    scriptTenantReload(*msg);
  }

  void scriptStatus() {
    auto online = FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.size() < 3) return FakePeer::replyTo(r, {"220"}, {}, {}, 1);
      return FakePeer::replyTo(r, {}, {},
                               "[{\"s1\":\"U1\",\"s2\":\"" + r.params_[0] +
                                   "\",\"s3\":\"1\",\"s4\":\"pc\",\"s5\":\"\",\"s6\":\"\"}]");
    });
    status->on(121, online);
    status->on(122, online);
    status->on(772, FakePeer::answer([](const nio::RequestBuffer& r) {
      std::string list = statusList(r.params_);
      Headers headers;
      if (list.size() >= 4001) {
        std::string zipped;
        TorvikServer::WexUtils::Utils::instance().Compress(list, zipped);
        list.swap(zipped);
        headers["DataZip"] = "1";
      }
      nio::ResponseBuffer reply = FakePeer::replyTo(r, {}, headers, list);
      if (headerOf(r, "wex_server_type") != "3") reply.command_ = 817;
      return reply;
    }));
    for (uint16_t c : {774, 776})
      status->on(c, FakePeer::answer([](const nio::RequestBuffer& r) {
        return FakePeer::replyTo(r, {}, {{"status", "0"}});
      }));
  }

  void scriptGroup() {
    group->on(419, FakePeer::answer([](const nio::RequestBuffer& r) {
      return FakePeer::replyTo(r, {headerOf(r, "msgid")});
    }));
    group->on(1040, FakePeer::answer([](const nio::RequestBuffer& r) {
      if (r.params_.size() < 3) return FakePeer::replyTo(r, {"201"}, {}, {}, 1);
      const std::string& op = r.params_[2];
      if (op.size() != 1 || op[0] < '0' || op[0] > '4') return FakePeer::replyTo(r, {"201"}, {}, {}, 1);
      return FakePeer::replyTo(r, {r.params_[0], r.params_[1], op});
    }));
    scriptTenantReload(*group);
  }

  std::string edgeKey_;
};

// A real server of the suite run from the rig's runtime tree.
struct RealBackend {
  std::string word;  // e.g. "vostatusserver"
  std::string name;  // its ServerName
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> process;
  bool running() const { return process && process->running(); }
};

#ifdef VOSTATUSSERVER_EXE
constexpr bool kRealStatusServer = true;
#else
constexpr bool kRealStatusServer = false;
#endif
#ifdef VOFILESERVER_EXE
constexpr bool kRealFileServer = true;
#else
constexpr bool kRealFileServer = false;
#endif
#ifdef VOMESSAGESERVER_EXE
constexpr bool kMessageServerBuilt = true;
#else
constexpr bool kMessageServerBuilt = false;
#endif

struct ApiRigOptions {
  // The status and file servers as themselves when they are built; false:
  // their FakePeers (a test that needs a reply form the real one gives only
  // in bulk, such as a compressed list).
  bool realStatus = kRealStatusServer;
  bool realFile = kRealFileServer;
  // The message server answers only 1004 and 1005 so far: its stand-in
  // serves the sends until it answers them too.
  bool realMessage = false;
  // Keys of voapiserver.conf besides the rig's own (or instead: ownSettings);
  // a value "{port}" stands for the port the rig chose.
  std::vector<std::pair<std::string, std::string>> settings;
  bool ownSettings = false;
  // The sys_server row of this server (type "10"); empty name: no row.
  std::string rowName = kApiServerName;
  // Server types to list in edgeconnection.xml, from Backends.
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
  int threads = 4;
};

class ApiRig {
 public:
  explicit ApiRig(ApiRigOptions options = {})
      : options_(std::move(options)), db("api"), tenant("apiten", true), backends(options_.edgeKey) {
    tree.addLibraries(WEX_API_RUNTIME_LIBS);
    exe_ = tree.addProgram(VOAPISERVER_EXE);
    pwdTool_ = tree.addProgram(VOAPIADMINPWD_EXE);
    if (!options_.adminLogin.empty())
      addAdmin("A1", options_.adminLogin, kAdminPassword, options_.adminStored);
    // The tenant the calls name, with a database of its own.
    db.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES ('T1', "
            "'tenant', '" + tenant.name() + "', 1)");
  }

  ~ApiRig() {
    if (server) server->stop();
    for (RealBackend* b : {&messageServer, &statusServer, &fileServer})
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
    db.exec("INSERT INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, "
            "SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES ('" + id + "', '" + name +
            "', '127.0.0.1', " + std::to_string(localPort) + ", '127.0.0.1', " +
            std::to_string(localPort) + ", " + std::to_string(type) + ", 1)");
  }

  std::string settingsFile() const {
    return tree.file("im_common/conf/voapiserver/voapiserver.conf");
  }

  void writeSystemIni() {
    const auto& ep = wextest::MariaDbFixture::instance().endpoint();
    tree.write("im_common/conf/system.ini",
               "DBType=mysql\nDBServer=127.0.0.1\nDBPort=" + std::to_string(ep.port) +
                   "\nDBName=" + db.name() + "\nDBUser=" + ep.user + "\nDBPassword=" + ep.password +
                   "\nDBPoolSize=4\n");
  }

  bool listed(const std::string& type) const {
    for (const auto& t : options_.listedTypes)
      if (t == type) return true;
    return false;
  }

  // The real server standing for the type, or null.
  const RealBackend* real(const std::string& type) const {
    if (type == "3" && options_.realStatus) return &statusServer;
    if (type == "8" && options_.realFile) return &fileServer;
    if (type == "5" && options_.realMessage) return &messageServer;
    return nullptr;
  }

  std::vector<wextest::EdgeEntry> edges() const {
    std::vector<wextest::EdgeEntry> out;
    for (const auto& b : backends.all()) {
      if (!listed(b.first)) continue;
      const RealBackend* r = real(b.first);
      out.push_back({b.first, b.first + "0", r ? r->port : b.second->port(), options_.linksPerPeer});
    }
    out.insert(out.end(), options_.extraEdges.begin(), options_.extraEdges.end());
    return out;
  }

  // Starts the server and waits until it listens and the listed backends
  // saw their edge logins; throws with the server's output otherwise.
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
      if (listed(b.first) && !real(b.first) &&
          !b.second->waitLogins(static_cast<std::size_t>(options_.linksPerPeer), Millis(10000)))
        fail("no edge login reached the backend of type " + b.first);
    }
  }

  // The status server (its own links go to the organisation and push
  // stand-ins) and the file server (on the rig's system database).
  void startRealBackends() {
    if (options_.realStatus && listed("3")) {
#ifdef VOSTATUSSERVER_EXE
      tree.writeEdgeConnections("vostatusserver", {{"4", "40", backends.org->port(), 1},
                                                   {"7", "70", backends.push->port(), 1}});
      startReal(statusServer, "vostatusserver", "StatusServer", VOSTATUSSERVER_EXE, {});
#endif
    }
    if (options_.realMessage && listed("5")) {
#ifdef VOMESSAGESERVER_EXE
      // Its own links go to the status server and the organisation stand-in.
      const uint16_t statusPort = options_.realStatus ? statusServer.port : backends.status->port();
      tree.writeEdgeConnections("vomessageserver",
                                {{"3", "30", statusPort, 1}, {"4", "40", backends.org->port(), 1}});
      startReal(messageServer, "vomessageserver", "MsgServer", VOMESSAGESERVER_EXE,
                {{"DataPath", tree.file("data")}, {"IsZipMsgNte", "0"}, {"ConnPoolSize", "2"}});
#endif
    }
    if (options_.realFile && listed("8")) {
#ifdef VOFILESERVER_EXE
      tree.writeEdgeConnections("vofileserver", {});
      startReal(fileServer, "vofileserver", "FileServer", VOFILESERVER_EXE,
                {{"DataPath", tree.file("data/file")}});
#endif
    }
  }

  void startReal(RealBackend& b, const std::string& word, const std::string& name,
                 const std::string& built, std::vector<std::pair<std::string, std::string>> keys) {
    b.word = word;
    b.name = name;
    const std::string exe = tree.addProgram(built);
    for (int attempt = 0;; ++attempt) {
      b.port = static_cast<uint16_t>(wextest::freePort());
      std::vector<std::pair<std::string, std::string>> all = {{"ServerPort", std::to_string(b.port)},
                                                              {"ServerName", name},
                                                              {"EdgeKey", options_.edgeKey},
                                                              {"LogLevel", "3"},
                                                              {"ThreadNumber", "2"}};
      all.insert(all.end(), keys.begin(), keys.end());
      tree.writeSettings(word, all);
      b.process = std::make_unique<wextest::ServerProcess>(
          std::vector<std::string>{exe, "-console"}, tree.file(word),
          std::vector<std::string>{"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"});
      if (b.process->waitPort(b.port) &&
          wextest::waitUntil([&] { return b.process->out().find("start OK") != std::string::npos; }))
        return;
      if (attempt < 4 && b.process->out().find("Address already in use") != std::string::npos) continue;
      fail(word + " did not start:\n" + b.process->out() + b.process->err());
    }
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

  bool waitStarted(Millis limit = Millis(20000)) {
    return wextest::waitUntil(
        [&] { return server->out().find("start OK") != std::string::npos || !server->running(); },
        limit) &&
           server->out().find("start OK") != std::string::npos;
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
  wextest::TestDatabase db;
  wextest::TestDatabase tenant;
  wextest::RuntimeTree tree{"voapi-e2e"};
  Backends backends;
  RealBackend statusServer, fileServer, messageServer;
  uint16_t port = 0;
  uint16_t udpPort = 0;
  std::unique_ptr<wextest::ServerProcess> server;

 private:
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
