// The login path on real servers: the organisation server and one or more
// login servers as processes from one runtime tree, on a system database
// and a tenant database of the tests' private MariaDB, with fake status
// ("3") and message ("5") servers that the organisation server lists to
// the login servers (117). Clients log in through a login server; the API
// server's link ("10") and other peers are frame clients that log in to the
// organisation server with the installation's key.
//
//   orgrig::OrgLoginRig rig;
//   rig.addUser({"U1", "alice", "secret"});
//   rig.start();
//   auto c = rig.client();
//   auto reply = rig.login(*c, "alice", "secret");
//
// A target uses it through wex_use_org_rig (cmake/WexHelpers.cmake).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/TextHelpers.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "db/SystemRows.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/ServerProcess.h"
#include "rig/TableHold.h"
#include "wexnetio/Frame.h"
#include "wexutils/Utils.h"

namespace orgrig {

namespace nio = TorvikServer::WexNetIO;
using Millis = std::chrono::milliseconds;
using RequestPtr = nio::RequestBufferPtr;
using TorvikServer::WexCommon::SqlQuoted;
using wextest::FakePeer;
using wextest::FrameClient;

constexpr const char* kEdgeKey = "org-rig-edge-key";
constexpr const char* kTenantId = "T1";
constexpr const char* kTenantName = "Tenant one";

// One row of hs_user.
struct User {
  User(std::string i, std::string l, std::string p, int type = 0, int st = 1)
      : id(std::move(i)), login(std::move(l)), password(std::move(p)), pwdType(type), status(st) {}
  User& with(const std::string& column, const std::string& sqlValue) {
    columns[column] = sqlValue;
    return *this;
  }
  User& named(const std::string& displayName) {
    name = displayName;
    return *this;
  }
  std::string id;
  std::string login;
  std::string password;
  int pwdType = 0;
  int status = 1;
  std::map<std::string, std::string> columns;  // further columns, values as SQL text
  std::string name;                            // empty: "Name <login>"
};

struct OrgRigOptions {
  int loginServers = 1;
  // im_config "system" settings of the tenant (server_config, msg_encrypt ...).
  std::map<std::string, std::string> tenantSettings;
  // sys_config "system" settings (msg_encrypt_key, webserver, sms_url ...).
  std::map<std::string, std::string> systemSettings;
  // voorgserver.conf keys beside the rig's own.
  std::vector<std::pair<std::string, std::string>> orgSettings;
  std::vector<std::string> orgEnv;
  std::string orgLogLevel = "2";
  // Pool threads of each server; 0 leaves each server's own default.
  int threads = 4;
  // The installation's key, for a rig that shares it with servers of its own.
  std::string edgeKey = kEdgeKey;
  // Real servers of type "3" or "5" in place of the fakes: their
  // sys_server rows name these ports, and a login server's start waits for
  // no fake links of that type (the test waits on the real server). Other
  // types ("6" group, "7" push, "8" file ...) get a sys_server row of
  // their own, so the login servers link to them too.
  std::map<std::string, uint16_t> realPorts;
  // Further entries of each login server's edgeconnection.xml (a file
  // server, "8").
  std::vector<wextest::EdgeEntry> loginEdges;
  // vologinserver.conf keys beside the rig's own, for every login server.
  std::vector<std::pair<std::string, std::string>> loginSettings;
  // system.ini keys replacing the rig's own or added to them (the database
  // behind a relay, the tenants' shares).
  std::vector<std::pair<std::string, std::string>> systemIni;
};

inline nio::ResponseBuffer frame(uint16_t command, std::vector<std::string> params = {},
                                 std::map<std::string, std::string> headers = {}, std::string body = {},
                                 uint32_t sequence = 0) {
  return wextest::makeFrame(command, std::move(params), std::move(headers), std::move(body), nio::kCipherNone,
                            sequence);
}

inline std::string header(const nio::RequestBuffer& r, const std::string& name) {
  auto it = r.headers_.find(name);
  return it == r.headers_.end() ? std::string() : it->second;
}

inline std::string param(const nio::RequestBuffer& r, std::size_t i) {
  return i < r.params_.size() ? r.params_[i] : std::string();
}

// True once the process printed the text; false when it ended first.
inline bool waitOutput(wextest::ServerProcess& p, const std::string& text, Millis limit = Millis(30000)) {
  wextest::waitUntil([&] { return p.out().find(text) != std::string::npos || !p.running(); }, limit);
  return p.out().find(text) != std::string::npos;
}

class OrgLoginRig {
 public:
  explicit OrgLoginRig(OrgRigOptions options = {}) : options_(std::move(options)) {
    status = peer("StatusServer", "3", options_.edgeKey);
    msg = peer("MsgServer", "5", options_.edgeKey);
    addTenant(kTenantId, kTenantName, tenant, "Show one");
    wextest::addServerRow(system, "30", "StatusServer", 3, listedPort("3", *status));
    wextest::addServerRow(system, "50", "MsgServer", 5, listedPort("5", *msg));
    for (const auto& real : options_.realPorts)
      if (real.first != "3" && real.first != "5")
        wextest::addServerRow(system, real.first + "0", "Server" + real.first, std::stoi(real.first), real.second);
    for (const auto& s : options_.tenantSettings) setTenantSetting(s.first, s.second);
    for (const auto& s : options_.systemSettings) setSystemSetting(s.first, s.second);
  }

  ~OrgLoginRig() {
    for (auto& l : logins)
      if (l) l->stop();
    if (org) org->stop();
  }

  OrgLoginRig(const OrgLoginRig&) = delete;
  OrgLoginRig& operator=(const OrgLoginRig&) = delete;

  // ---- rows --------------------------------------------------------------------------------
  void addUser(const User& u) const { addUser(tenant, u); }
  // A user of another tenant (addTenant).
  void addUser(const wextest::TestDatabase& db, const User& u) const { addUsers(db, {u}); }
  // Users in one statement, for a large directory; they name the same
  // further columns.
  void addUsers(const wextest::TestDatabase& db, const std::vector<User>& users) const {
    if (users.empty()) return;
    std::string columns = "USER_ID, USER_LOGIN, USER_NAME, USER_PWD, USER_PWD_TYPE, USER_STATUS";
    for (const auto& c : users.front().columns) columns += ", " + c.first;
    std::string rows;
    for (const User& u : users) {
      if (u.columns.size() != users.front().columns.size())
        throw std::invalid_argument("users added together name the same columns");
      std::string values = SqlQuoted(u.id) + ", " + SqlQuoted(u.login) + ", " +
                           SqlQuoted(u.name.empty() ? "Name " + u.login : u.name) + ", " + SqlQuoted(u.password) +
                           ", " + std::to_string(u.pwdType) + ", " + std::to_string(u.status);
      for (const auto& c : users.front().columns) values += ", " + u.columns.at(c.first);
      rows += (rows.empty() ? "(" : ", (") + values + ")";
    }
    db.exec("INSERT INTO hs_user (" + columns + ") VALUES " + rows);
  }
  void setTenantSetting(const std::string& name, const std::string& value) const {
    setTenantSetting(tenant, name, value);
  }
  void setTenantSetting(const wextest::TestDatabase& db, const std::string& name, const std::string& value) const {
    db.exec("DELETE FROM im_config WHERE CFG_NAME = " + SqlQuoted(name));
    db.exec("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES (" + SqlQuoted("C-" + name) + ", " +
            SqlQuoted(name) + ", " + SqlQuoted(value) + ", 'system')");
  }
  // A tenant on a database of its own (one made with the tenant schema);
  // before startOrg, which loads the tenants.
  void addTenant(const std::string& id, const std::string& name, const wextest::TestDatabase& db,
                 const std::string& showName) const {
    system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_SHOWNAME, SAAS_STATUS) VALUES (" +
                SqlQuoted(id) + ", " + SqlQuoted(name) + ", " + SqlQuoted(db.name()) + ", " + SqlQuoted(showName) +
                ", 1)");
  }
  // The system message key as sys_config keeps it: enciphered with the
  // built-in key.
  void setMessageKey(const std::string& key) const {
    auto& u = TorvikServer::WexUtils::Utils::instance();
    std::string stored = key;
    u.encrypt(stored, u.defaultMsgEncryptKey().c_str());
    setSystemSetting("msg_encrypt_key", stored);
  }
  void setSystemSetting(const std::string& name, const std::string& value) const {
    system.exec("DELETE FROM sys_config WHERE CFG_NAME = " + SqlQuoted(name));
    system.exec("INSERT INTO sys_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE) VALUES (" + SqlQuoted("S-" + name) +
                ", " + SqlQuoted(name) + ", " + SqlQuoted(value) + ", 'system')");
  }

  // ---- processes -----------------------------------------------------------------------------
  // The organisation server, then the login servers, each waited for: its
  // port, and for a login server its links to the organisation server and
  // to the listed status and message servers.
  void start() {
    startOrg();
    for (int i = 0; i < options_.loginServers; ++i) startLogin();
  }

  void startOrg() {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    tree.addLibraries(WEX_BACKEND_RUNTIME_LIBS);
    const std::string exe = tree.addProgram(VOORGSERVER_EXE);
    auto ini = wextest::systemIniKeys(system);
    for (const auto& key : options_.systemIni) {
      auto same = std::find_if(ini.begin(), ini.end(), [&](const auto& k) { return k.first == key.first; });
      if (same != ini.end()) same->second = key.second;
      else ini.push_back(key);
    }
    tree.write("im_common/conf/system.ini", wextest::settingsText(ini));
    for (int attempt = 0;; ++attempt) {
      orgPort = static_cast<uint16_t>(wextest::freePort());
      system.exec("DELETE FROM sys_server WHERE SERVER_TYPE = 4");
      wextest::addServerRow(system, "40", "OrgServer", 4, orgPort);
      std::vector<std::pair<std::string, std::string>> keys = {
          {"ServerName", "OrgServer"}, {"EdgeKey", options_.edgeKey}, {"LogLevel", options_.orgLogLevel}};
      // 0 threads: the servers' own defaults (the pool size follows the threads).
      if (options_.threads > 0) {
        keys.push_back({"ThreadNumber", std::to_string(options_.threads)});
        keys.push_back({"ConnPoolSize", std::to_string(options_.threads)});
      }
      keys.insert(keys.end(), options_.orgSettings.begin(), options_.orgSettings.end());
      tree.writeSettings("voorgserver", keys);
      org.reset();
      org = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe, "-console"}, tree.file("org"),
                                                     options_.orgEnv);
      if (org->waitPort(orgPort) && waitOutput(*org, "start OK")) return;
      if (attempt < 4 && org->out().find("Address already in use") != std::string::npos) continue;
      fail("the organisation server did not start");
    }
  }

  // Stops the organisation server and starts it again on the same port.
  void restartOrg() {
    org->stop();
    const std::string exe = tree.file("bin/voorgserver");
    org = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe, "-console"}, tree.file("org2"),
                                                   options_.orgEnv);
    if (!org->waitPort(orgPort) || !waitOutput(*org, "start OK")) fail("the organisation server did not restart");
  }

  // One more login server; its index in logins and loginPorts.
  std::size_t startLogin() {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    const std::string exe = tree.addProgram(VOLOGINSERVER_EXE);
    const std::size_t index = logins.size();
    // Each login server has a folder of its own settings: a tree per extra one.
    wextest::RuntimeTree* t = &tree;
    if (index > 0) {
      extraTrees.push_back(std::make_unique<wextest::RuntimeTree>("org-rig-login"));
      t = extraTrees.back().get();
      t->addLibraries(WEX_RUNTIME_LIBS);
      t->addProgram(VOLOGINSERVER_EXE);
    }
    const std::string program = index > 0 ? t->file("bin/vologinserver") : exe;
    std::vector<wextest::EdgeEntry> edges = {{"4", "40", orgPort, 3}};
    edges.insert(edges.end(), options_.loginEdges.begin(), options_.loginEdges.end());
    t->writeEdgeConnections("vologinserver", edges);
    const std::size_t statusBefore = status->loginsAccepted();
    const std::size_t msgBefore = msg->loginsAccepted();
    for (int attempt = 0;; ++attempt) {
      const uint16_t port = static_cast<uint16_t>(wextest::freePort());
      std::vector<std::pair<std::string, std::string>> keys = {
          {"ServerPort", std::to_string(port)},
          {"ServerName", loginName(index)},
          {"EdgeKey", options_.edgeKey},
          {"LogLevel", "3"}};
      if (options_.threads > 0) keys.push_back({"ThreadNumber", std::to_string(options_.threads)});
      keys.insert(keys.end(), options_.loginSettings.begin(), options_.loginSettings.end());
      t->writeSettings("vologinserver", keys);
      auto p = std::make_unique<wextest::ServerProcess>(
          std::vector<std::string>{program, "-console"}, t->file("login" + std::to_string(index)),
          std::vector<std::string>{"WEX_TEST_EDGE_TIMER_MS=50", "WEX_TEST_EDGE_RECONNECT_MS=200"});
      if (p->waitPort(port) && waitOutput(*p, "start OK")) {
        logins.push_back(std::move(p));
        loginPorts.push_back(port);
        break;
      }
      if (attempt < 4 && p->out().find("Address already in use") != std::string::npos) continue;
      throw std::runtime_error("a login server did not start\n" + p->out() + p->err());
    }
    const auto linked = [&](const std::string& type, FakePeer& fake, std::size_t before) {
      return options_.realPorts.count(type) != 0 || fake.waitLogins(before + 3, Millis(15000));
    };
    if (!linked("3", *status, statusBefore) || !linked("5", *msg, msgBefore))
      fail("the login server did not link to the listed status and message servers");
    return index;
  }

  // Waits until the login server took `links` of its links to 127.0.0.1:port
  // as verified: before that a request for the server's type may be refused
  // with 929 at once. Its log names each link with the port it connected
  // to, then each link it took as verified.
  bool waitLinked(std::size_t login, uint16_t port, std::size_t links = 3, Millis limit = Millis(15000)) const {
    const std::string log = (login == 0 ? tree : *extraTrees.at(login - 1)).file("bin/log/vologinserver");
    const std::string to = "(127.0.0.1:" + std::to_string(port) + "): success";
    return wextest::waitUntil(
        [&] {
          const std::string text = wextest::readFilesBelow(log, 1u << 22);
          std::set<std::string> verified;
          for (std::size_t at = text.find("Connect to "); at != std::string::npos;
               at = text.find("Connect to ", at + 1)) {
            const std::size_t end = text.find('\n', at);
            const std::size_t id = at + std::strlen("Connect to ");
            const std::size_t tail = text.find(to, id);
            if (tail == std::string::npos || tail > end) continue;
            const std::string link = text.substr(id, tail - id);
            if (text.find("EdgeConnectHandle: link " + link + " verified") != std::string::npos)
              verified.insert(link);
          }
          return verified.size() >= links;
        },
        limit);
  }

  // The server name of a login server, as its links log in with it.
  static std::string loginName(std::size_t index) { return "LoginServer" + std::to_string(index + 1); }

  // ---- clients ------------------------------------------------------------------------------
  std::unique_ptr<FrameClient> client(std::size_t login = 0) {
    return std::make_unique<FrameClient>(loginPorts.at(login));
  }

  // A login through a login server (platform pc, password type given); the
  // reply, null when none came.
  RequestPtr login(FrameClient& c, const std::string& user, const std::string& password, int pwdType = 0,
                   std::map<std::string, std::string> headers = {}, const std::string& platform = "1",
                   const std::string& tenantName = kTenantName, uint32_t sequence = 700) {
    c.send(frame(8, {user, tenantName, platform, password, std::to_string(pwdType), "0", "", "pc-app"},
                 std::move(headers), {}, sequence));
    return c.read(Millis(10000));
  }

  // A client that logged in; throws when the login was refused.
  std::unique_ptr<FrameClient> loggedIn(const std::string& user, const std::string& password, int pwdType = 0,
                                        std::size_t loginServer = 0) {
    auto c = client(loginServer);
    auto r = login(*c, user, password, pwdType);
    if (!r || r->command_ != 8 || r->flag_ != 0) fail("the login of " + user + " failed");
    return c;
  }

  // A link to the organisation server logged in as a server of the type
  // ("10" the API server); throws unless the login was answered as a success.
  std::unique_ptr<FrameClient> link(const std::string& type, const std::string& name = "APIServer") {
    auto c = std::make_unique<FrameClient>(orgPort);
    const std::string linkId = "{RIG-LINK-" + std::to_string(++links_) + "}";
    c->send(wextest::makeEdgeLogin(name, type, linkId, options_.edgeKey));
    auto answer = c->read(Millis(10000));
    if (!answer || answer->command_ != 16 || answer->flag_ != 0) fail("the edge login of " + name + " failed");
    return c;
  }

  // A request on a link and its answer.
  RequestPtr ask(FrameClient& c, uint16_t command, std::vector<std::string> params = {},
                 std::map<std::string, std::string> headers = {}, std::string body = {}, uint32_t sequence = 900) {
    c.send(frame(command, std::move(params), std::move(headers), std::move(body), sequence));
    return c.read(Millis(10000));
  }

  // ---- looking inside ------------------------------------------------------------------------
  std::string orgLog() const { return wextest::readFilesBelow(tree.file("bin/log/voorgserver"), 60000); }
  bool orgLogged(const std::string& text, Millis limit = Millis(5000)) const {
    return wextest::waitUntil([&] { return orgLog().find(text) != std::string::npos; }, limit);
  }
  [[noreturn]] void fail(const std::string& what) const {
    std::string out = org ? org->out() + "\n--- stderr ---\n" + org->err() : std::string();
    for (const auto& l : logins) out += "\n--- login server ---\n" + l->out() + l->err();
    throw std::runtime_error(what + "\n--- organisation server ---\n" + out + "\n--- log ---\n" + orgLog());
  }

  OrgRigOptions options_;
  wextest::TestDatabase system{"osys"};
  wextest::TestDatabase tenant{"oten", true};
  std::unique_ptr<FakePeer> status, msg;
  wextest::RuntimeTree tree{"org-rig"};
  std::vector<std::unique_ptr<wextest::RuntimeTree>> extraTrees;
  uint16_t orgPort = 0;
  std::unique_ptr<wextest::ServerProcess> org;
  std::vector<std::unique_ptr<wextest::ServerProcess>> logins;
  std::vector<uint16_t> loginPorts;

 private:
  static std::unique_ptr<FakePeer> peer(const std::string& name, const std::string& type, const std::string& key) {
    FakePeer::Options o;
    o.edgeKey = key;
    o.name = name;
    o.type = type;
    return std::make_unique<FakePeer>(o);
  }
  uint16_t listedPort(const std::string& type, const FakePeer& fake) const {
    const auto real = options_.realPorts.find(type);
    return real != options_.realPorts.end() ? real->second : static_cast<uint16_t>(fake.port());
  }
  int links_ = 0;
};

// True when nothing arrives on the client within the time.
inline bool quiet(FrameClient& c, Millis time = Millis(300)) { return c.read(time) == nullptr; }

}  // namespace orgrig
