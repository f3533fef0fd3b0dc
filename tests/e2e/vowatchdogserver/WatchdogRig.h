// The watchdog as a process beside a real service to watch: one runtime
// tree with vowatchdogserver and vologinserver in bin/, the login server
// installed with its own -install and started through the kit, the
// install-state file listing it, and the watchdog in console mode with its
// timer and its stop limit shortened. A probe service (the service layer's
// test program installed as VoStatusServer) shows that restart checks ran.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/ServiceControl.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/ServerProcess.h"
#include "support/ServiceCleanup.h"

namespace e2e {

namespace nio = TorvikServer::WexNetIO;
namespace svc = TorvikServer::WexService;
using wextest::FrameClient;
using Millis = std::chrono::milliseconds;
using RequestPtr = nio::RequestBufferPtr;

constexpr const char* kEdgeKey = "watchdog-e2e-key";
constexpr const char* kLogin = "VoLoginServer";
constexpr const char* kProbe = "VoStatusServer";

struct WatchdogOptions {
  int timerMs = 150;
  int stopLimitMs = 5000;
  // Lines of the install-state file after the login server's.
  std::string moreInstallState;
  bool probe = false;
  // Keys of vowatchdogserver.conf; empty: the rig's own.
  std::vector<std::pair<std::string, std::string>> settings;
  int threads = 4;
};

inline std::string header(const nio::RequestBuffer& r, const std::string& name) {
  const auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}

class WatchdogRig {
 public:
  explicit WatchdogRig(WatchdogOptions options = {})
      : options_(std::move(options)), services_(tree.file("var/services")) {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    watchdogExe_ = tree.addProgram(VOWATCHDOGSERVER_EXE);
    loginExe_ = tree.addProgram(VOLOGINSERVER_EXE);
    loginPort = static_cast<uint16_t>(wextest::freePort());
    watchdogPort = static_cast<uint16_t>(wextest::freePort());
    tree.writeSettings("vologinserver", {{"ServerPort", std::to_string(loginPort)},
                                         {"ServerName", "LoginWatched"},
                                         {"EdgeKey", kEdgeKey},
                                         {"LogLevel", "3"}});
    tree.writeEdgeConnections("vologinserver", {});
    std::vector<std::pair<std::string, std::string>> keys = options_.settings;
    if (keys.empty())
      keys = {{"ServerPort", std::to_string(watchdogPort)},
              {"EdgeKey", kEdgeKey},
              {"LogLevel", "3"},
              {"ThreadNumber", std::to_string(options_.threads)}};
    tree.writeSettings("vowatchdogserver", keys);
    std::string install = std::string(kLogin) + "=true\n";
    if (options_.probe) install += std::string(kProbe) + "=true\n";
    writeInstallState(install + options_.moreInstallState);
    if (options_.probe) installProbe();
  }

  ~WatchdogRig() {
    if (watchdog) watchdog->stop();
    wextest::killServiceProcesses(services_);
  }

  WatchdogRig(const WatchdogRig&) = delete;
  WatchdogRig& operator=(const WatchdogRig&) = delete;

  void writeInstallState(const std::string& text) {
    tree.write("im_common/conf/imserver_install.conf", text);
  }

  std::vector<std::string> childEnv() const {
    return {"WEX_SERVICE_STATE_DIR=" + services_.stateFolder(), "WEX_SERVICE_NAME="};
  }

  // The login server's own command line, run to its end from its folder
  // (as an installation runs it): its exit code (-1 when it did not end),
  // with its standard output and error in out.
  int kit(const std::vector<std::string>& words, std::string* out = nullptr) {
    std::vector<std::string> argv = {loginExe_};
    argv.insert(argv.end(), words.begin(), words.end());
    wextest::ServerProcess run(argv, tree.file("kit-" + std::to_string(kitRuns_++)), childEnv());
    const bool ended = wextest::waitUntil([&] { return !run.running(); }, Millis(30000));
    const int status = run.stop();
    if (out) *out = run.out() + run.err();
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  void installLogin() {
    std::string out;
    if (kit({"-install", "-silent"}, &out) != 0) fail("the login server's -install failed: " + out);
  }

  // Starts the login server through the kit and waits for its port.
  void startLoginThroughKit() {
    std::string out;
    if (kit({"-start", "-T:20000"}, &out) != 0) fail("the login server's -start failed: " + out);
    if (!waitLoginPort()) fail("the login server's port never answered");
  }

  bool waitLoginPort(Millis limit = Millis(20000)) {
    return wextest::waitUntil([&] { return wextest::portAnswers("127.0.0.1", loginPort); }, limit);
  }

  void startWatchdog(std::vector<std::string> env = {}) {
    std::vector<std::string> all = childEnv();
    all.push_back("WEX_TEST_WATCHDOG_TIMER_MS=" + std::to_string(options_.timerMs));
    all.push_back("WEX_TEST_SERVICE_STOP_LIMIT_MS=" + std::to_string(options_.stopLimitMs));
    all.insert(all.end(), env.begin(), env.end());
    watchdog = std::make_unique<wextest::ServerProcess>(
        std::vector<std::string>{watchdogExe_, "-console"}, tree.file("watchdog"), all);
    if (!watchdog->waitPort(watchdogPort)) fail("the watchdog's port never answered");
  }

  svc::ServiceStatus status(const std::string& name) {
    svc::ServiceStatus s;
    uint32_t e = 0;
    if (!services_.queryStatus(name, s, e)) s.currentState = 0;
    return s;
  }
  bool running(const std::string& name) { return status(name).currentState == svc::kServiceRunning; }
  int pid(const std::string& name) { return status(name).processId; }

  // Kills the service's process and waits until the layer sees it gone.
  void killService(const std::string& name) {
    const int p = pid(name);
    if (p <= 0) fail(name + " has no process to kill");
    ::kill(p, SIGKILL);
    if (!wextest::waitUntil([&] { return status(name).currentState == svc::kServiceStopped; }))
      fail(name + " did not end after SIGKILL");
  }

  // Waits until the service runs under a process other than `before`.
  bool waitRestarted(const std::string& name, int before, Millis limit) {
    return wextest::waitUntil(
        [&] {
          const svc::ServiceStatus s = status(name);
          return s.currentState == svc::kServiceRunning && s.processId > 0 && s.processId != before;
        },
        limit);
  }

  // Kills the probe and waits for the watchdog to bring it back: proof that
  // a restart check ran after the call.
  void waitOneCheck() {
    const int before = pid(kProbe);
    killService(kProbe);
    if (!waitRestarted(kProbe, before, Millis(20000))) fail("no restart check ran");
  }

  // A link to the watchdog that passed the keyed edge login with the type.
  std::unique_ptr<FrameClient> link(const std::string& type, const std::string& linkId,
                                    const std::string& key = kEdgeKey) {
    auto c = std::make_unique<FrameClient>(watchdogPort);
    c->send(wextest::makeEdgeLogin("ApiServer", type, linkId, key));
    auto answer = c->read();
    if (!answer || answer->command_ != 16 || answer->flag_ != 0)
      fail("edge login of type " + type + " was not accepted");
    return c;
  }

  std::unique_ptr<FrameClient> connect() { return std::make_unique<FrameClient>(watchdogPort); }

  static nio::ResponseBuffer serviceFrame(uint16_t command, const std::string& name,
                                          const std::string& status, uint32_t sequence) {
    std::map<std::string, std::string> headers = {
        {"voservercode", name}, {"serverip", "127.0.0.1"}, {"serverport", "6668"}};
    if (!status.empty()) headers["status"] = status;
    return wextest::makeFrame(command, {}, headers, {}, nio::kCipherNone, sequence);
  }

  // 944 for the service: the answer (null when none came).
  RequestPtr query(FrameClient& c, const std::string& name, uint32_t sequence = 44) {
    c.send(serviceFrame(944, name, "", sequence));
    return c.read(Millis(20000));
  }

  // 945 with the status ("1" start, "0" stop): the answer.
  RequestPtr command(FrameClient& c, const std::string& name, const std::string& status,
                     uint32_t sequence = 45) {
    c.send(serviceFrame(945, name, status, sequence));
    return c.read(Millis(30000));
  }

  [[noreturn]] void fail(const std::string& what) {
    std::string text = what;
    if (watchdog)
      text += "\n--- watchdog stdout ---\n" + watchdog->out() + "\n--- stderr ---\n" + watchdog->err();
    text += "\n--- watchdog log ---\n" + logText();
    text += "\n--- login service output ---\n" +
            wextest::readFile(services_.recordFolder(kLogin) + "/output.txt");
    text += "\n--- login server log ---\n" +
            wextest::readFilesBelow(tree.file("bin/log/vologinserver"), 6000);
    throw std::runtime_error(text);
  }

  // The watchdog's log files (the last 20000 bytes).
  std::string logText() const {
    return wextest::readFilesBelow(tree.file("bin/log/vowatchdogserver"));
  }

  svc::ServiceControl& services() { return services_; }
  const std::string& watchdogExe() const { return watchdogExe_; }

  WatchdogOptions options_;
  wextest::RuntimeTree tree{"watchdog-e2e"};
  uint16_t loginPort = 0;
  uint16_t watchdogPort = 0;
  std::unique_ptr<wextest::ServerProcess> watchdog;

 private:
  void installProbe() {
    const std::string exe = tree.addProgram(TEST_SERVICE_EXE);
    svc::ServiceConfig c;
    c.name = kProbe;
    c.commandLine = svc::ServiceControl::quoteArgument(exe) + " --name " + kProbe;
    uint32_t e = 0;
    if (!services_.createService(c, "", e)) fail("the probe could not be installed");
    if (!services_.startService(kProbe, e) ||
        !wextest::waitUntil([&] { return running(kProbe); }))
      fail("the probe did not start");
  }

  svc::ServiceControl services_;
  std::string watchdogExe_;
  std::string loginExe_;
  int kitRuns_ = 0;
};

}  // namespace e2e
