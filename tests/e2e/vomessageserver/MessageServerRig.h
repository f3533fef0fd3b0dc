// The message server as a process from a runtime tree, on a system database
// and one tenant database of the tests' private MariaDB, with fake status
// ("3") and organisation ("4") servers as the peers of its edge-connection
// list. Clients stand in for login servers ("2") and the API server ("10")
// by logging their links in with the installation's key.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "common/TextHelpers.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/ServerProcess.h"
#include "wexnetio/Frame.h"

namespace msge2e {

namespace nio = TorvikServer::WexNetIO;
using Millis = std::chrono::milliseconds;
using RequestPtr = nio::RequestBufferPtr;
using TorvikServer::WexCommon::SqlQuoted;
using wextest::FakePeer;
using wextest::FrameClient;

// The same key as the login server's rig, so a real login server can stand
// in front (MsgLoginFront.h).
constexpr const char* kEdgeKey = "e2e-edge-key";
constexpr const char* kServerName = "MsgE2E";
constexpr const char* kTenant = "T1";

struct MsgRigOptions {
  // vomessageserver.conf as key=value lines; null: the rig's own (port,
  // name, key, log level, data folder, IsZipMsgNte 0), with the extra keys
  // replacing or added to them.
  const char* conf = nullptr;
  bool noConf = false;
  std::vector<std::pair<std::string, std::string>> extraSettings;
  // system.ini's text; null: the settings of the tests' database.
  const char* systemIni = nullptr;
  // Keys of system.ini replaced, or added when the rig writes none of them.
  std::vector<std::pair<std::string, std::string>> systemIniOverrides;
  // More tenants (id, database name) in sys_saas beside the rig's own.
  std::vector<std::pair<std::string, std::string>> moreTenants;
  // The edge-connection list: the two fake peers, a list without peers, or
  // no file at all.
  enum class EdgeList { Peers, Empty, Missing } edgeList = EdgeList::Peers;
  // The sys_server row of type "5" that gives the port: under this name
  // (empty: none).
  std::string portRowName = kServerName;
  int heartbeatMs = 0;
  std::vector<std::string> env;
};

inline nio::ResponseBuffer frame(uint16_t command, std::vector<std::string> params = {},
                                 std::map<std::string, std::string> headers = {},
                                 std::string body = {}, uint32_t sequence = 0) {
  return wextest::makeFrame(command, std::move(params), std::move(headers), std::move(body),
                            nio::kCipherNone, sequence);
}

// A frame the server's parser marks as broken: it announces a longer body
// than it carries.
inline nio::ResponseBuffer brokenFrame(uint16_t command, uint32_t sequence) {
  return frame(command, {"x"}, {{"content-length", "999"}}, {}, sequence);
}

inline std::string header(const nio::RequestBuffer& r, const std::string& name) {
  auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}

class MessageServerRig {
 public:
  explicit MessageServerRig(MsgRigOptions options = {})
      : options_(std::move(options)), status(peer("StatusServer", "3")), org(peer("OrgServer", "4")) {
    system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
                SqlQuoted(kTenant) + ", 'Tenant one', " + SqlQuoted(tenant.name()) + ", 1)");
    for (const auto& t : options_.moreTenants)
      system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" + SqlQuoted(t.first) +
                  ", 'Another tenant', " + SqlQuoted(t.second) + ", 1)");
  }

  ~MessageServerRig() {
    if (server) server->stop();
  }

  MessageServerRig(const MessageServerRig&) = delete;
  MessageServerRig& operator=(const MessageServerRig&) = delete;

  // Starts the server and waits for its port and its links to both peers;
  // throws with its output when it does not get there.
  void start() {
    for (int attempt = 0;; ++attempt) {
      port = static_cast<uint16_t>(wextest::freePort());
      if (!options_.portRowName.empty()) {
        system.exec("DELETE FROM sys_server");
        addServerRow("m1", options_.portRowName, port);
      }
      launch();
      if (server->waitPort(port) && waitOutput("start OK")) break;
      if (attempt < 4 && server->out().find("Address already in use") != std::string::npos) continue;
      fail("the message server's port never accepted");
    }
    if (options_.edgeList == MsgRigOptions::EdgeList::Peers &&
        (!status->waitLogins(3, Millis(10000)) || !org->waitLogins(3, Millis(10000))))
      fail("the links to the status and organisation servers did not log in");
  }

  // Stops the server and starts it again on the same port, with nothing
  // kept in memory; waits until it listens and its peers' links are back
  // (a real organisation server's link follows on its own).
  void restart() {
    const std::size_t statusLogins = status->loginsAccepted(), orgLogins = org->loginsAccepted();
    server->stop();
    launch();
    if (!server->waitPort(port) || !waitOutput("start OK")) fail("the message server did not start again");
    if (options_.edgeList == MsgRigOptions::EdgeList::Peers &&
        (!status->waitLogins(statusLogins + 3, Millis(10000)) ||
         (realOrgPort_ == 0 && !org->waitLogins(orgLogins + 3, Millis(10000)))))
      fail("the links to the status and organisation servers did not come back");
  }

  // Restarts the server with a real organisation server at the port in
  // place of the fake one in its edge-connection list.
  void restartLinkedToOrganisation(uint16_t orgPort) {
    realOrgPort_ = orgPort;
    restart();
  }

  // Writes the tree and starts the process, without waiting for anything.
  void launch() {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    tree.addLibraries(WEX_BACKEND_RUNTIME_LIBS);
    const std::string exe = tree.addProgram(VOMESSAGESERVER_EXE);
    writeSettings();
    std::vector<std::string> env = {"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"};
    if (options_.heartbeatMs > 0)
      env.push_back("WEX_TEST_EDGE_HEARTBEAT_MS=" + std::to_string(options_.heartbeatMs));
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    server.reset();
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe, "-console"},
                                                      tree.file("server"), env);
  }

  // True once the console shows the text; false when the process ended first.
  bool waitOutput(const std::string& text, Millis limit = Millis(20000)) {
    return wextest::waitUntil(
        [&] { return server->out().find(text) != std::string::npos || !server->running(); }, limit) &&
           server->out().find(text) != std::string::npos;
  }

  // True once the process has ended.
  bool waitEnded(Millis limit = Millis(20000)) {
    return wextest::waitUntil([&] { return !server->running(); }, limit);
  }

  void addServerRow(const std::string& id, const std::string& name, int localPort, int type = 5) {
    system.exec("INSERT INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, "
                "SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES (" +
                SqlQuoted(id) + ", " + SqlQuoted(name) + ", '127.0.0.1', " + std::to_string(localPort) +
                ", '127.0.0.1', " + std::to_string(localPort) + ", " + std::to_string(type) + ", 1)");
  }

  // A link logged in as a server of the type; throws unless the login was
  // answered as a success.
  std::unique_ptr<FrameClient> link(const std::string& type, const std::string& name = "LoginE2E",
                                    const std::string& key = kEdgeKey) {
    auto c = std::make_unique<FrameClient>(port);
    const std::string linkId = "{LINK-" + std::to_string(++links_) + "}";
    c->send(wextest::makeEdgeLogin(name, type, linkId, key));
    auto answer = c->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) fail("the edge login of " + name + " failed");
    return c;
  }

  std::string settingsPath() const { return tree.file("im_common/conf/vomessageserver/vomessageserver.conf"); }
  std::string dataPath() const { return tree.file("data"); }

  // The server's log files (the last 40000 bytes).
  std::string logText() const { return wextest::readFilesBelow(tree.file("bin/log"), 40000); }

  // Waits until the log holds the text (lines are written asynchronously).
  bool logged(const std::string& text, Millis limit = Millis(5000)) const {
    return wextest::waitUntil([&] { return logText().find(text) != std::string::npos; }, limit);
  }

  [[noreturn]] void fail(const std::string& what) const {
    const std::string out = server ? server->out() + "\n--- stderr ---\n" + server->err() : "";
    throw std::runtime_error(what + "\n--- server stdout ---\n" + out + "\n--- server log ---\n" + logText());
  }

  MsgRigOptions options_;
  wextest::TestDatabase system{"msys"};
  wextest::TestDatabase tenant{"mten", true};
  std::unique_ptr<FakePeer> status, org;
  wextest::RuntimeTree tree{"vomsg-e2e"};
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> server;

 private:
  static std::unique_ptr<FakePeer> peer(const std::string& name, const std::string& type) {
    FakePeer::Options o;
    o.edgeKey = kEdgeKey;
    o.name = name;
    o.type = type;
    return std::make_unique<FakePeer>(o);
  }

  void writeSettings() const {
    const auto& db = wextest::MariaDbFixture::instance();
    if (options_.systemIni) {
      tree.write("im_common/conf/system.ini", options_.systemIni);
    } else {
      std::vector<std::pair<std::string, std::string>> keys = {
          {"DBType", "mariadb"}, {"DBServer", db.host()},     {"DBPort", std::to_string(db.port())},
          {"DBName", system.name()}, {"DBUser", db.user()}, {"DBPassword", db.password()}};
      for (const auto& o : options_.systemIniOverrides) {
        auto k = std::find_if(keys.begin(), keys.end(), [&](const auto& key) { return key.first == o.first; });
        if (k != keys.end()) k->second = o.second;
        else keys.push_back(o);
      }
      tree.write("im_common/conf/system.ini", wextest::settingsText(keys));
    }
    if (options_.conf) {
      tree.write("im_common/conf/vomessageserver/vomessageserver.conf", options_.conf);
    } else if (!options_.noConf) {
      std::vector<std::pair<std::string, std::string>> keys = {
          {"ServerPort", std::to_string(port)}, {"ServerName", kServerName}, {"EdgeKey", kEdgeKey},
          {"LogLevel", "1"},                    {"ThreadNumber", "4"},       {"DataPath", dataPath()},
          {"IsZipMsgNte", "0"},                 {"ConnPoolSize", "4"}};
      for (const auto& extra : options_.extraSettings) {
        bool replaced = false;
        for (auto& k : keys)
          if (k.first == extra.first) {
            k.second = extra.second;
            replaced = true;
          }
        if (!replaced) keys.push_back(extra);
      }
      tree.writeSettings("vomessageserver", keys);
    } else {
      boost::filesystem::create_directories(tree.file("im_common/conf/vomessageserver"));
    }
    if (options_.edgeList == MsgRigOptions::EdgeList::Peers)
      tree.writeEdgeConnections("vomessageserver", {{"3", "30", status->port(), 3},
                                                    {"4", "40", realOrgPort_ ? realOrgPort_ : org->port(), 3}});
    else if (options_.edgeList == MsgRigOptions::EdgeList::Empty)
      tree.writeEdgeConnections("vomessageserver", {});
  }

  int links_ = 0;
  uint16_t realOrgPort_ = 0;
};

// True when nothing arrives on the client within the time.
inline bool quiet(FrameClient& c, Millis time = Millis(300)) { return c.read(time) == nullptr; }

}  // namespace msge2e
