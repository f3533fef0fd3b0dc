// The HTTP API service as a process from a runtime tree in a temporary
// folder, against a system and a tenant database of its own on the tests'
// private MariaDB, with its conf/app.conf written from the sections the
// test sets. Requests go through real HTTP clients (libcurl).
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/TextHelpers.h"
#include "core/CurlClient.h"
#include "core/TempDir.h"
#include "core/Wait.h"
#include "db/MariaDbFixture.h"
#include "net/ServerProcess.h"

namespace e2e {
namespace biz {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Conf = std::map<std::string, std::map<std::string, std::string>>;

inline std::string q(const std::string& s) { return TorvikServer::WexCommon::SqlQuoted(s); }

// The text of an app.conf: sections in name order, keys as given.
inline std::string confText(const Conf& conf) {
  std::string out;
  for (const auto& section : conf) {
    out += "[" + section.first + "]\n";
    for (const auto& key : section.second) out += key.first + " = " + key.second + "\n";
  }
  return out;
}

// Runs a program of a runtime tree to its end (from its bin folder, as an
// installation runs it); the exit code, -1 on a signal or after the limit.
inline int runToEnd(const std::vector<std::string>& argv, const std::string& outputPrefix,
                    const std::vector<std::string>& env = {}, std::string* out = nullptr) {
  wextest::ServerProcess p(argv, outputPrefix, env);
  if (!wextest::waitUntil([&] { return !p.running(); }, std::chrono::seconds(60))) {
    p.stop();
    return -1;
  }
  const int status = p.stop();
  if (out) *out = p.out() + p.err();
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WexBizRig {
 public:
  static constexpr const char* kAdminToken = "admin-token-of-the-tests";

  WexBizRig() : system("bizsys"), tenant("bizten", true) {
    tree.addLibraries(WEX_RUNTIME_LIBS);
    tree.addLibraries(WEX_BIZ_RUNTIME_LIBS);
    exe_ = tree.addProgram(WEXBIZ_EXE);
    const auto& db = wextest::MariaDbFixture::instance();
    conf["mysql"] = {{"mysqluser", db.user()},
                     {"mysqlpass", db.password()},
                     {"mysqlurls", db.host()},
                     {"mysqlport", std::to_string(db.port())},
                     {"mysqldb", system.name()},
                     {"mysqldb_pro", tenant.name()}};
    conf["wexbiz"] = {{"address", "127.0.0.1"}, {"log_level", "2"}};
    conf["auth"] = {{"admin_token", kAdminToken}};
  }

  ~WexBizRig() { stop(); }
  WexBizRig(const WexBizRig&) = delete;
  WexBizRig& operator=(const WexBizRig&) = delete;

  void writeConf() { tree.write("conf/app.conf", confText(conf)); }

  // A free port, app.conf, then the process; true once it listens.
  bool start() {
    if (port == 0) port = wextest::freePort();
    conf["wexbiz"]["port"] = std::to_string(port);
    writeConf();
    return launch();
  }

  bool launch() {
    server = std::make_unique<wextest::ServerProcess>(std::vector<std::string>{exe_, "-console"},
                                                      tree.file("wexbiz"), env);
    return server->waitPort(static_cast<uint16_t>(port), std::chrono::seconds(30)) &&
           wextest::waitUntil([&] { return server->out().find("开始服务") != std::string::npos; });
  }

  // The client's keep-alive connection goes first, so the service need not
  // wait for it to time out.
  void stop() {
    client = std::make_unique<wextest::CurlClient>();
    if (server) server->stop();
    server.reset();
  }

  // Starts or fails with the output.
  void startOrThrow() {
    if (!start()) throw std::runtime_error("wexbiz did not start\n" + report());
  }

  std::string url(const std::string& target) const {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }
  wextest::CurlReply get(const std::string& target, const Headers& headers = {}) {
    return client->request("GET", url(target), headers);
  }
  wextest::CurlReply post(const std::string& target, const std::string& form, Headers headers = {}) {
    headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    return client->request("POST", url(target), headers, form);
  }
  wextest::CurlReply goapi(const std::string& op, const std::string& token = kAdminToken) {
    Headers h;
    if (!token.empty()) h.push_back({"X-Admin-Token", token});
    return get("/goapi?op=" + op, h);
  }

  // im_config and sys_config rows.
  void setConfig(const std::string& name, const std::string& data, const std::string& type = "system") {
    tenant.exec("DELETE FROM im_config WHERE CFG_NAME = " + q(name));
    tenant.exec("INSERT INTO im_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE, CFG_STATUS) VALUES (" + q(name) +
                ", " + q(name) + ", " + q(data) + ", " + q(type) + ", 1)");
  }
  void setSysConfig(const std::string& name, const std::string& data) {
    system.exec("DELETE FROM sys_config WHERE CFG_NAME = " + q(name));
    system.exec("INSERT INTO sys_config (CFG_ID, CFG_NAME, CFG_DATA, CFG_TYPE, CFG_STATUS) VALUES (" + q(name) +
                ", " + q(name) + ", " + q(data) + ", 'system', 1)");
  }

  // Directory rows; a parent or order given as "NULL" is stored as NULL.
  void addDept(const std::string& id, const std::string& parent, const std::string& name,
               const std::string& order = "10", int status = 1, const std::string& root = "") {
    auto v = [](const std::string& s) { return s == "NULL" ? s : q(s); };
    tenant.exec("INSERT INTO hs_dept (DEPT_ID, DEPT_PARENT_ID, DEPT_NAME, DEPT_ORDER_ID, DEPT_STATUS, DEPT_ROOT_ID) "
                "VALUES (" + q(id) + ", " + v(parent) + ", " + q(name) + ", " + v(order) + ", " +
                std::to_string(status) + ", " + v(root) + ")");
  }
  void addUser(const std::string& id, int status = 1) {
    tenant.exec("INSERT INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS) VALUES (" + q(id) + ", " +
                q(id) + ", " + q(id) + ", " + std::to_string(status) + ")");
  }
  void place(const std::string& user, const std::string& dept, const std::string& name,
             const std::string& order = "1") {
    tenant.exec("INSERT INTO hs_user_tree (DEPT_ID, USER_ID, USER_NAME, USER_ORDER_ID) VALUES (" + q(dept) + ", " +
                q(user) + ", " + q(name) + ", " + (order == "NULL" ? order : q(order)) + ")");
  }
  void addRole(const std::string& role, int status = 1) {
    tenant.exec("INSERT INTO hs_role (ROLE_ID, ROLE_NAME, ROLE_STATUS) VALUES (" + q(role) + ", " + q(role) +
                ", " + std::to_string(status) + ")");
  }
  void addRoleMember(const std::string& role, const std::string& emp, int type) {
    tenant.exec("INSERT INTO hs_role_member (MEMBER_ID, ROLE_ID, EMP_ID, EMP_TYPE) VALUES (" +
                q(role + "-" + emp) + ", " + q(role) + ", " + q(emp) + ", " + std::to_string(type) + ")");
  }
  void addRoleAce(const std::string& role, const std::string& dept) {
    tenant.exec("INSERT INTO hs_role_ace (GID, ROLE_ID, EMP_ID) VALUES (" + q(role + "-" + dept) + ", " +
                q(role) + ", " + q(dept) + ")");
  }
  void addRecord(int64_t syncId, const std::string& type, const std::string& role, const std::string& data) {
    tenant.exec("INSERT INTO hs_record_list (sync_id, sync_type, role_id, data) VALUES (" +
                std::to_string(syncId) + ", " + q(type) + ", " + q(role) + ", " +
                (data == "NULL" ? data : q(data)) + ")");
  }

  std::string logText() const { return wextest::readFilesBelow(tree.file("bin/log"), std::string::npos); }
  std::string report() const {
    return server ? "--- wexbiz stdout ---\n" + server->out() + "\n--- stderr ---\n" + server->err() +
                        "\n--- log ---\n" + logText()
                  : std::string("(not started)\n--- log ---\n" + logText());
  }
  // Waits until the log holds the text count times.
  bool waitLog(const std::string& text, std::size_t count = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wextest::waitUntil(
        [&] { return wextest::occurrences(logText(), text) >= count; },
        limit);
  }

  wextest::RuntimeTree tree{"wexbiz-e2e"};
  wextest::TestDatabase system, tenant;
  Conf conf;
  std::vector<std::string> env;
  int port = 0;
  std::unique_ptr<wextest::ServerProcess> server;
  std::unique_ptr<wextest::CurlClient> client = std::make_unique<wextest::CurlClient>();

 private:
  std::string exe_;
};

}  // namespace biz
}  // namespace e2e
