// The push server as a process from a runtime tree, against databases of
// its own on the tests' private MariaDB: a system database with two tenants
// (T1, T2, each with a tenant database holding im_config rows), the
// server's type-"7" row, login servers of the tenants (sys_saas_server),
// server relations and the web-server setting. Its certificate root is
// made of client pairs that a test CA issues, and the fake Apple gateway
// accepts exactly those pairs. Frame clients stand in for the status
// server ("3"), a login server ("2") and the API server ("10").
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

#include "LoginServerRig.h"
#include "core/FakeApnsGateway.h"
#include "core/FakeHttp.h"
#include "core/Hex.h"
#include "core/TestCa.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "db/SystemRows.h"

namespace e2e {
namespace push {

constexpr const char* kPushName = "PushE2E";
constexpr const char* kCheckPassword = "7654321";
constexpr const char* kConnectPassword = "123456";
constexpr const char* kCertFile = "apns-dis-cert.pem";
constexpr const char* kKeyFile = "apns-dis-key.pem";

// A device token of 64 hexadecimal digits made from a number.
inline std::string token(int n) {
  char head[16];
  std::snprintf(head, sizeof head, "%08x", n);
  return std::string(head) + std::string(56, 'a');
}

struct PushRigOptions {
  std::vector<std::pair<std::string, std::string>> settings;
  std::vector<std::string> env;
  // The queue period; 0 keeps the production period (4 s).
  int queueMs = 50;
  std::string logLevel = "1";
  // Write the server's type-"7" row (its port then comes from there).
  bool serverRow = true;
  // Make a certificate root with a default pair.
  bool rootPair = true;
  // The names the gateway's certificate gives.
  std::vector<std::string> gatewayNames = {"127.0.0.1", "localhost"};
  // More pairs before the start: folder below the root, common name.
  std::vector<std::pair<std::string, std::string>> pairs;
};

class PushRig {
 public:
  explicit PushRig(PushRigOptions options = {})
      : options_(std::move(options)), system("psys"), t1("pten", true), t2("pten", true) {
    wextest::addSaasRow(system, "T1", t1.name());
    wextest::addSaasRow(system, "T2", t2.name());
    system.exec("INSERT INTO sys_saas_server (SAAS_ID, LOGIN_SERVER_ID, SERVER_IS_MAST) VALUES "
                "('T1', 'L1', 1), ('T2', 'L1', 0)");
    system.exec("INSERT INTO sys_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE, CFG_STATUS) VALUES "
                "('1', 'webserver', 'http://127.0.0.1:1', 'system', 1)");
    t1.exec("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES "
            "('1', 'msglife', '30', 'system'), ('2', 'Ext', 'x', 'client_ext')");
    tree.addLibraries(WEX_RUNTIME_LIBS);
    tree.addLibraries(WEX_PUSH_RUNTIME_LIBS);
    exe_ = tree.addProgram(VOPUSHSERVER_EXE);
    gateway = std::make_unique<wextest::FakeApnsGateway>(wextest::FakeApnsGateway::Options{
        std::make_shared<wextest::TestCa>(options_.gatewayNames), clients.caFile(), 0});
    if (options_.rootPair) writePair("", "root pair");
    for (const auto& p : options_.pairs) writePair(p.first, p.second);
  }

  ~PushRig() {
    if (server) server->stop();
  }

  PushRig(const PushRig&) = delete;
  PushRig& operator=(const PushRig&) = delete;

  // ---- certificates -------------------------------------------------------------
  std::string certRoot() const { return tree.file("im_common/conf/certs"); }
  std::string certFolder(const std::string& relative) const {
    return relative.empty() ? certRoot() : certRoot() + "/" + relative;
  }
  // A pair the gateway accepts, its client certificate named commonName,
  // in <root>/<relative>; the key encrypted with password when given.
  void writePair(const std::string& relative, const std::string& commonName,
                 const std::string& password = "") {
    const auto pair = clients.issueClientCert(commonName, password);
    copyPair(pair.certFile, pair.keyFile, relative);
  }
  void copyPair(const std::string& certFile, const std::string& keyFile,
                const std::string& relative) {
    const std::string folder = certFolder(relative).substr(tree.path().size() + 1);
    tree.write(folder + "/" + kCertFile, wextest::readFile(certFile));
    tree.write(folder + "/" + kKeyFile, wextest::readFile(keyFile));
  }
  bool exists(const std::string& relative) const {
    return boost::filesystem::exists(certFolder(relative));
  }

  // ---- the process ------------------------------------------------------------------
  std::vector<std::pair<std::string, std::string>> defaultSettings() const {
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ServerName", kPushName},
        {"EdgeKey", kEdgeKey},
        {"LogLevel", options_.logLevel},
        {"ThreadNumber", "4"},
        {"ApnsHost", "127.0.0.1"},
        {"ApnsPort", std::to_string(gateway->port())},
        {"ApnsCaFile", gateway->caFile()},
        {"CertCheckPassword", kCheckPassword},
        {"CertConnectPassword", kConnectPassword}};
    // A key of the options replaces the rig's: the settings reader refuses
    // a key given twice.
    for (const auto& more : options_.settings) {
      auto same = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return k.first == more.first; });
      if (same != keys.end()) {
        same->second = more.second;
      } else {
        keys.push_back(more);
      }
    }
    return keys;
  }

  // As tryStart, and throws with the server's output when it did not start.
  void start() {
    if (!tryStart()) fail("the push server did not start");
  }

  // A free port in the server's row, the settings and system.ini, then the
  // process; true once it printed its start line and listens.
  bool tryStart() {
    if (port == 0) {
      port = static_cast<uint16_t>(wextest::freePort());
      if (options_.serverRow) wextest::addServerRow(system, "P1", kPushName, 7, port);
    }
    if (!ownSettings) tree.writeSettings("vopushserver", defaultSettings());
    if (!ownSystemIni)
      tree.write("im_common/conf/system.ini", wextest::settingsText(wextest::systemIniKeys(system)));
    return launch() && server->waitPort(port);
  }

  bool launch() {
    std::vector<std::string> env = options_.env;
    if (options_.queueMs > 0) env.push_back("WEX_TEST_PUSH_QUEUE_MS=" + std::to_string(options_.queueMs));
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                      tree.file("pushserver"), env);
    return waitStartLine(*server, std::chrono::seconds(30));
  }

  // Stops the server and starts it again with the same files.
  bool restart() {
    server->stop();
    server.reset();
    return launch() && server->waitPort(port);
  }

  // Waits for the process to end by itself (a failed start); its output.
  std::string waitEnded() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (server->running() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return server->out();
  }

  // ---- links ---------------------------------------------------------------------------
  // A link that passed the edge login as a server of the type.
  std::unique_ptr<FrameClient> link(const std::string& type, const std::string& name = "",
                                    uint16_t at = 0) {
    auto c = std::make_unique<FrameClient>(at ? at : port);
    const std::string n = name.empty() ? "Peer" + type : name;
    c->send(wextest::makeEdgeLogin(n, type, "{LINK-" + std::to_string(++links_) + "}", kEdgeKey));
    auto answer = c->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) fail("edge login refused");
    return c;
  }
  std::unique_ptr<FrameClient> status() { return link("3", "StatusE2E"); }
  std::unique_ptr<FrameClient> login() { return link("2", "L1"); }
  std::unique_ptr<FrameClient> api() { return link("10", "ApiE2E"); }

  // ---- logs ------------------------------------------------------------------------------
  std::string logText() const {
    return wextest::readFilesBelow(tree.file("bin/log"), std::string::npos);
  }
  std::string settingsFile() const {
    return tree.file("im_common/conf/vopushserver/vopushserver.conf");
  }
  std::string output() const { return report(); }
  std::string report() const {
    return server ? "--- push server stdout ---\n" + server->out() + "\n--- stderr ---\n" +
                        server->err() + "\n--- log ---\n" + wextest::readFilesBelow(tree.file("bin/log"))
                  : std::string();
  }
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error(what + "\n" + report());
  }

  PushRigOptions options_;
  wextest::RuntimeTree tree{"vopush-e2e"};
  wextest::TestDatabase system, t1, t2;
  wextest::TestCa clients;
  std::unique_ptr<wextest::FakeApnsGateway> gateway;
  uint16_t port = 0;
  bool ownSettings = false;
  bool ownSystemIni = false;
  std::unique_ptr<wextest::ServerProcess> server;

 private:
  std::string exe_;
  int links_ = 0;
};

// A push request as the status server sends it.
inline nio::ResponseBuffer push900(const std::vector<std::string>& params, const std::string& body,
                                   uint32_t sequence, const std::string& tenant = "T1",
                                   const std::string& user = "U1") {
  return frame(900, params, {{"_ssid_", tenant}, {"_userid_", user}, {"IDevPush", "1"}}, body,
               sequence);
}

// A user command as a login server forwards it.
inline nio::ResponseBuffer userCommand(uint16_t command, const std::vector<std::string>& params,
                                       uint32_t sequence, const std::string& tenant = "T1",
                                       const std::string& user = "U1") {
  return frame(command, params, {{"_ssid_", tenant}, {"_userid_", user}, {"_platform_", "4"}}, {},
               sequence);
}

// The frames' subjects (the pair each came through), in arrival order.
inline std::vector<std::string> subjects(const wextest::FakeApnsGateway& g) {
  std::vector<std::string> out;
  for (const auto& c : g.connections())
    for (std::size_t i = 0; i < c.frames.size(); ++i) out.push_back(c.subject);
  return out;
}

}  // namespace push
}  // namespace e2e
