// A backend server as a process from a runtime tree, on a system database
// and one tenant database (T1) of the tests' private MariaDB: system.ini, the
// server's own settings file and its sys_server row, which gives its port.
// Clients stand in for the servers that link to it (login servers "2", the
// API server "10") by logging their links in with the installation's key.
// A server's own rig names the program and adds what its tests need.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "LoginServerRig.h"
#include "common/TextHelpers.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/ServerProcess.h"
#include "wexnetio/Frame.h"

namespace e2e {

using Settings = std::vector<std::pair<std::string, std::string>>;

// The key is the login server rig's (kEdgeKey), so a real login server can
// stand in front (LoginFront.h).
constexpr const char* kBackendTenant = "T1";

// A frame the server's parser marks as broken: it announces a longer body
// than it carries.
inline nio::ResponseBuffer brokenFrame(uint16_t command, uint32_t sequence) {
  return frame(command, {"x"}, {{"content-length", "999"}}, {}, sequence);
}

// Which server the rig runs.
struct BackendProgram {
  std::string word;        // folders and files: "vogroupserver"
  std::string exe;         // the built program
  std::string libraries;   // the libraries it loads beyond the suite's common ones
  int type = 0;            // its sys_server type
  std::string serverName;  // the ServerName the rig gives it
};

struct BackendRigOptions {
  // The settings file as text; null: the rig's own keys with extraSettings
  // replacing or added to them. noConf: no file at all.
  const char* conf = nullptr;
  bool noConf = false;
  Settings extraSettings;
  // system.ini as text; null: the tests' database with the overrides.
  // noSystemIni: no file at all.
  const char* systemIni = nullptr;
  bool noSystemIni = false;
  Settings systemIniOverrides;
  // The sys_server row of the server's type that gives the port: under this
  // name (unset: the server's own name); empty: none.
  std::optional<std::string> portRowName;
  std::vector<std::string> env;
};

class BackendServerRig {
 public:
  BackendServerRig(BackendProgram program, BackendRigOptions options)
      : tree(program.word + "-e2e"), program_(std::move(program)), options_(std::move(options)) {
    if (!options_.portRowName) options_.portRowName = program_.serverName;
    system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
                TorvikServer::WexCommon::SqlQuoted(kBackendTenant) + ", 'Tenant one', " +
                TorvikServer::WexCommon::SqlQuoted(tenant.name()) + ", 1)");
  }

  virtual ~BackendServerRig() {
    if (server) server->stop();
  }

  BackendServerRig(const BackendServerRig&) = delete;
  BackendServerRig& operator=(const BackendServerRig&) = delete;

  // Starts the server on a free port and waits for its start line; throws
  // with its output when it does not get there.
  void start() {
    for (int attempt = 0;; ++attempt) {
      port = static_cast<uint16_t>(wextest::freePort());
      if (!options_.portRowName->empty()) {
        system.exec("DELETE FROM sys_server WHERE SERVER_TYPE = " + std::to_string(program_.type));
        addServerRow("own", *options_.portRowName, port, program_.type);
      }
      launch();
      if (server->waitPort(port) && waitOutput("start OK")) return;
      if (attempt < 4 && server->out().find("Address already in use") != std::string::npos) continue;
      fail("the server's port never accepted");
    }
  }

  // Writes the tree and starts the process, without waiting for anything.
  void launch() {
    if (exe_.empty()) {
      tree.addLibraries(WEX_RUNTIME_LIBS);
      tree.addLibraries(program_.libraries);
      exe_ = tree.addProgram(program_.exe);
    }
    writeSettings();
    std::vector<std::string> env = {"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"};
    env.insert(env.end(), options_.env.begin(), options_.env.end());
    server.reset();
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                      tree.file("server"), env);
  }

  // True once the console shows the text; false when the process ended first.
  bool waitOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wextest::waitUntil(
               [&] { return server->out().find(text) != std::string::npos || !server->running(); }, limit) &&
           server->out().find(text) != std::string::npos;
  }

  bool waitEnded(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wextest::waitUntil([&] { return !server->running(); }, limit);
  }

  void addServerRow(const std::string& id, const std::string& name, int localPort, int type) {
    system.exec("INSERT INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, "
                "SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES (" +
                TorvikServer::WexCommon::SqlQuoted(id) + ", " + TorvikServer::WexCommon::SqlQuoted(name) +
                ", '127.0.0.1', " + std::to_string(localPort) + ", '127.0.0.1', " + std::to_string(localPort) +
                ", " + std::to_string(type) + ", 1)");
  }

  // A link logged in as a server of the type, its login answer taken;
  // throws unless the login was answered as a success.
  std::unique_ptr<wextest::FrameClient> link(const std::string& type, const std::string& name,
                                             const std::string& key = kEdgeKey) {
    auto c = std::make_unique<wextest::FrameClient>(port);
    c->send(wextest::makeEdgeLogin(name, type, "{LINK-" + std::to_string(++links_) + "}", key));
    auto answer = c->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) fail("the edge login of " + name + " failed");
    return c;
  }

  std::string settingsPath() const {
    return tree.file("im_common/conf/" + program_.word + "/" + program_.word + ".conf");
  }
  std::string dataPath() const { return tree.file("data"); }

  // The server's log files (the last 40000 bytes).
  std::string logText() const { return wextest::readFilesBelow(tree.file("bin/log"), 40000); }

  // Waits until the log holds the text (lines are written asynchronously).
  bool logged(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    return wextest::waitUntil([&] { return logText().find(text) != std::string::npos; }, limit);
  }

  std::string report() const {
    const std::string out = server ? server->out() + "\n--- stderr ---\n" + server->err() : "";
    return "--- server stdout ---\n" + out + "\n--- server log ---\n" + logText();
  }

  [[noreturn]] void fail(const std::string& what) const { throw std::runtime_error(what + "\n" + report()); }

  wextest::TestDatabase system{"bsys"};
  wextest::TestDatabase tenant{"bten", true};
  wextest::RuntimeTree tree;
  uint16_t port = 0;
  std::unique_ptr<wextest::ServerProcess> server;

 protected:
  // The settings the rig writes unless a test gives its own file.
  virtual Settings defaultSettings() const {
    return {{"ServerPort", std::to_string(port)}, {"ServerName", program_.serverName},
            {"EdgeKey", kEdgeKey},         {"LogLevel", "1"},
            {"ThreadNumber", "4"},                {"ConnPoolSize", "4"},
            {"DataPath", dataPath()}};
  }

  BackendProgram program_;
  BackendRigOptions options_;

 private:
  void writeSettings() const {
    const auto& db = wextest::MariaDbFixture::instance();
    if (options_.systemIni) {
      tree.write("im_common/conf/system.ini", options_.systemIni);
    } else if (!options_.noSystemIni) {
      Settings keys = {{"DBType", "mariadb"},        {"DBServer", db.host()}, {"DBPort", std::to_string(db.port())},
                       {"DBName", system.name()},    {"DBUser", db.user()},   {"DBPassword", db.password()}};
      for (const auto& o : options_.systemIniOverrides) setKey(keys, o);
      tree.write("im_common/conf/system.ini", wextest::settingsText(keys));
    }
    if (options_.conf) {
      tree.write("im_common/conf/" + program_.word + "/" + program_.word + ".conf", options_.conf);
    } else if (!options_.noConf) {
      Settings keys = defaultSettings();
      for (const auto& extra : options_.extraSettings) setKey(keys, extra);
      tree.writeSettings(program_.word, keys);
    } else {
      boost::filesystem::create_directories(tree.file("im_common/conf/" + program_.word));
    }
  }

  static void setKey(Settings& keys, const std::pair<std::string, std::string>& key) {
    for (auto& k : keys)
      if (k.first == key.first) {
        k.second = key.second;
        return;
      }
    keys.push_back(key);
  }

  std::string exe_;
  int links_ = 0;
};

}  // namespace e2e
