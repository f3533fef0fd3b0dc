// The suite launcher's smoke test: ./run.sh on the build at hand (no
// dependency install, no build) with the test server as the one server of a
// runtime tree in a temporary folder, then ./run.sh stop. On the way it runs
// the README's quick-start blocks as a person would, so what the README
// tells stays true; one of them runs QuickStart below against the suite.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/CurlClient.h"
#include "core/TempDir.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "support/ChildProcess.h"

namespace {

using wextest::KeepingClient;
using wextest::Millis;

// A secret of a runtime tree, without the line end an editor may add.
std::string secretOf(const std::string& suite, const std::string& name) {
  std::string text = wextest::readFile(suite + "/var/secrets/" + name);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The login server's port in a runtime tree: its ServerPort setting.
uint16_t loginPort(const std::string& suite) {
  const std::string conf = wextest::readFile(suite + "/im_common/conf/vologinserver/vologinserver.conf");
  const std::size_t at = conf.find("ServerPort=");
  return static_cast<uint16_t>(at == std::string::npos ? 6661 : std::atoi(conf.c_str() + at + 11));
}

// The block of the README ("sh" or "text") that follows its line
// "<!-- run-script-test: NAME -->", without the indent of a list item.
std::string readmeBlock(const std::string& name, const std::string& kind = "sh") {
  const std::string readme = wextest::readFile(std::string(WEX_SOURCE_DIR) + "/README.md");
  const std::size_t mark = readme.find("<!-- run-script-test: " + name + " -->");
  if (mark == std::string::npos) return std::string();
  const std::string fence = "```" + kind + "\n";
  const std::size_t open = readme.find(fence, mark);
  if (open == std::string::npos) return std::string();
  const std::size_t lineStart = readme.rfind('\n', open) + 1;
  const std::string indent = readme.substr(lineStart, open - lineStart);
  std::string block;
  for (std::size_t at = open + fence.size(); at < readme.size();) {
    const std::size_t end = std::min(readme.find('\n', at), readme.size());
    std::string line = readme.substr(at, end - at);
    if (line.compare(0, indent.size(), indent) == 0) line.erase(0, indent.size());
    if (line == "```") return block;
    block += line + "\n";
    at = end + 1;
  }
  return std::string();
}

// Runs a README block in top, the folder that holds the runtime tree as
// var/suite, as a person runs it in the repository's top folder.
int runReadmeBlock(const std::string& top, const std::string& name, const std::string& outputPrefix,
                   std::string& out, std::string& err,
                   const std::vector<std::pair<std::string, std::string>>& replacements = {}) {
  std::string block = readmeBlock(name);
  EXPECT_FALSE(block.empty()) << "the README holds the block " << name;
  for (const auto& r : replacements) {
    for (std::size_t at = block.find(r.first); at != std::string::npos; at = block.find(r.first, at)) {
      block.replace(at, r.first.size(), r.second);
      at += r.second.size();
    }
  }
  return wextest::runProgram({"/bin/bash", "-c", "set -euo pipefail; cd '" + top + "'\n" + block}, outputPrefix,
                             {}, &out, &err, 60000);
}

// Logs a demo user in on the login server; what the answer names, or
// nothing when it refused.
std::string logIn(KeepingClient& client, const std::string& login, const std::string& password,
                  uint32_t sequence) {
  client.send(wextest::makeFrame(8, {login, "demo", "1", password, "0", "0", "", "pc"}, {}, {}, 0, sequence));
  auto answer = client.next(8, Millis(10000));
  if (!answer || answer->flag_ != 0 || answer->params_.size() < 3) return std::string();
  return "user " + answer->params_[0] + " of tenant " + answer->params_[1];
}

// A one-to-one message; its id, or nothing when it was refused.
std::string sendMessage(KeepingClient& from, const std::string& to, const std::string& name, uint32_t sequence) {
  from.send(wextest::makeFrame(601, {to + "@DEMO", name}, {{"MsgType", "0"}}, "hello " + to, 0, sequence));
  auto r = from.next(601, Millis(10000), [&](const auto& f) { return f.sequence_ == sequence; });
  return r && r->flag_ == 0 && !r->params_.empty() ? r->params_[0] : std::string();
}

// Whether the message's notice (800) reaches the client, which then
// acknowledges it (604, which clients get no answer to) so that no later
// 600 brings it again.
bool receives(KeepingClient& client, const std::string& id, uint32_t sequence) {
  const auto notice = client.next(800, Millis(10000), [&](const auto& f) {
    return !f.params_.empty() && f.params_[0] == id;
  });
  if (!notice) return false;
  client.send(wextest::makeFrame(604, {id}, {}, {}, 0, sequence));
  return true;
}

// The quick start's walk: the demo users log in through the login server
// and message each other, then demo2 is away for one message, which comes
// with his next login's 600. Each step says what it saw, for the person who
// runs it.
void demoUsersMessageEachOther(const std::string& suite) {
  const uint16_t port = loginPort(suite);
  const std::string password = secretOf(suite, "demo-user");
  ASSERT_FALSE(password.empty()) << "no password in " << suite << "/var/secrets/demo-user";
  KeepingClient demo(port);
  auto demo2 = std::make_unique<KeepingClient>(port);
  const std::string who = logIn(demo, "demo", password, 1);
  ASSERT_FALSE(who.empty()) << "demo could not log in";
  std::cout << "demo logged in (" << who << ")" << std::endl;
  const std::string who2 = logIn(*demo2, "demo2", password, 2);
  ASSERT_FALSE(who2.empty()) << "demo2 could not log in";
  std::cout << "demo2 logged in (" << who2 << ")" << std::endl;
  // Right after a start the login server may not have linked to the message
  // server yet (it does at its next reconnection, up to 15 s): until then a
  // send is refused at once (929).
  std::string first;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (uint32_t attempt = 0; first.empty() && std::chrono::steady_clock::now() < until; ++attempt) {
    first = sendMessage(demo, "DEMO2", "Demo User Two", 100 + attempt);
    if (first.empty()) std::this_thread::sleep_for(Millis(200));
  }
  ASSERT_FALSE(first.empty()) << "no message server took the message";
  ASSERT_TRUE(receives(*demo2, first, 3));
  std::cout << "demo -> demo2: message " << first << " delivered" << std::endl;
  const std::string reply = sendMessage(*demo2, "DEMO1", "Demo User", 4);
  ASSERT_FALSE(reply.empty());
  ASSERT_TRUE(receives(demo, reply, 5));
  std::cout << "demo2 -> demo: message " << reply << " delivered" << std::endl;
  demo2.reset();
  const std::string away = sendMessage(demo, "DEMO2", "Demo User Two", 6);
  ASSERT_FALSE(away.empty());
  std::cout << "demo2 logged off; demo -> demo2: message " << away << " kept for him" << std::endl;
  // Its notice comes with the 600's pending notices, or live if it was
  // still being stored at the login: either way, before or after the
  // answer to 600.
  KeepingClient back(port);
  ASSERT_FALSE(logIn(back, "demo2", password, 7).empty());
  back.send(wextest::makeFrame(600, {}, {}, {}, 0, 8));
  const auto pending = back.next(600, Millis(10000));
  ASSERT_TRUE(pending);
  EXPECT_EQ(0, pending->flag_);
  ASSERT_TRUE(receives(back, away, 9)) << "the message sent while demo2 was away";
  std::cout << "demo2 logged in again and fetched message " << away << " with 600" << std::endl;
}

// The README's demo walk against a running suite: WEX_SUITE_DIR names its
// runtime tree. Without it there is nothing to run against.
TEST(QuickStart, DemoUsersLogInAndMessageEachOther) {
  const char* suite = std::getenv("WEX_SUITE_DIR");
  if (!suite || !*suite) GTEST_SKIP() << "WEX_SUITE_DIR names no running suite";
  demoUsersMessageEachOther(suite);
}

TEST(RunScript, StartsTheBuiltServersAndStopsThem) {
  wextest::TempDir tmp("runscript");
  // The tree lies where ./run.sh puts it in the repository's top folder, so
  // the README's blocks run here as they are written.
  ::mkdir((tmp.path() + "/var").c_str(), 0755);
  const std::string suite = tmp.path() + "/var/suite";
  ::mkdir(suite.c_str(), 0755);
  ::mkdir((suite + "/bin").c_str(), 0755);
  {
    std::ifstream in(TEST_SERVER, std::ios::binary);
    std::ofstream out(suite + "/bin/votestserver", std::ios::binary);
    out << in.rdbuf();
  }
  ::chmod((suite + "/bin/votestserver").c_str(), 0755);
  // The suite's servers open many links before the last of these ports is
  // bound: none may come from the range those links take theirs from.
  const int port = wextest::freeListenPort();
  const int wexbizPort = wextest::freeListenPort();
  const int proxyPort = wextest::freeListenPort();
  const std::vector<std::string> env = {
      "SUITE_DIR=" + suite,
      std::string("BUILD_DIR=") + WEX_BINARY_DIR,
      "RUN_NO_BUILD=1",
      "SUITE_DB_PORT=" + std::to_string(wextest::freeListenPort()),
      "SUITE_EXTRA_SERVERS=votestserver " + std::to_string(port) + " db",
      // The API server's call-signalling port, moved off the fixed one.
      "WEX_TEST_UDP_PORT=" + std::to_string(wextest::freeUdpPort()),
      "WEX_SERVICE_STATE_DIR=",
      "LD_LIBRARY_PATH=",
      "SUITE_WEXBIZ_PORT=" + std::to_string(wexbizPort),
      "SUITE_PROXY_PORT=" + std::to_string(proxyPort),
  };
  const std::string script = std::string(WEX_SOURCE_DIR) + "/run.sh";
  // The suite's own ports, which other tests (and this test of another
  // build) use too: one at a time, in one order, so no two wait on each other.
  for (int fixed = 6661; fixed <= 6669; ++fixed)
    ASSERT_TRUE(wextest::holdFixedPort(fixed)) << "another test held port " << fixed << " throughout";

  std::string out, err;
  // Every server of the suite starts one after the other, each waited for:
  // on a busy machine that takes longer than one program's usual limit.
  const int kScriptMs = 120000;
  // Whatever fails below, the servers started do not outlive the test (they
  // hold the suite's fixed ports).
  bool stopped = false;
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } stopAtEnd{[&] {
    if (!stopped)
      wextest::runProgram({"/bin/bash", script, "stop"}, tmp.path() + "/cleanup", env, nullptr, nullptr, kScriptMs);
  }};
  ASSERT_EQ(0, wextest::runProgram({"/bin/bash", script}, tmp.path() + "/start", env, &out, &err, kScriptMs))
      << out << err;
  EXPECT_NE(std::string::npos, out.find("votestserver listens on port " + std::to_string(port))) << out;
  EXPECT_NE(std::string::npos, out.find("MariaDB listens on 127.0.0.1:")) << out;
  // The watchdog starts after every other server, knowing each of them.
  const std::size_t watchdogUp = out.find("vowatchdogserver listens on port 6668");
  ASSERT_NE(std::string::npos, watchdogUp) << out;
  EXPECT_LT(out.find("votestserver listens"), watchdogUp) << out;
  EXPECT_LT(out.find("vologinserver listens"), watchdogUp) << out;
  const std::string install = suite + "/im_common/conf/imserver_install.conf";
  // One "true" line per built server; the servers that join later add theirs.
  const std::string listed = wextest::readFile(install);
  for (const char* line : {"VoLoginServer=true\n", "VoFileServer=true\n", "VoPushServer=true\n",
                           "VoTestServer=true\n", "VoWatchDogServer=true\n"})
    EXPECT_NE(std::string::npos, listed.find(line)) << listed;
  EXPECT_EQ(std::string::npos, listed.find("=false")) << listed;
  // The file and push servers listen on the ports of their rows.
  EXPECT_NE(std::string::npos, out.find("vofileserver listens on port 6667")) << out;
  EXPECT_NE(std::string::npos, out.find("vopushserver listens on port 6666")) << out;
  EXPECT_LT(out.find("vopushserver listens"), watchdogUp) << out;
  const bool api = ::access((suite + "/bin/voapiserver").c_str(), X_OK) == 0;
  if (api) {
    EXPECT_NE(std::string::npos, listed.find("VoApiServer=true\n")) << listed;
  }
  if (api) {
    // The API server answers on the port of its sys_server row, and its
    // administrator's password is a secret of the tree.
    EXPECT_NE(std::string::npos, out.find("voapiserver listens on port 6669")) << out;
    struct stat secret {};
    ASSERT_EQ(0, ::stat((suite + "/var/secrets/api-admin").c_str(), &secret));
    EXPECT_EQ(0600u, secret.st_mode & 0777);
    const std::string password = secretOf(suite, "api-admin");
    EXPECT_EQ(std::string::npos, out.find(password)) << "the password stays out of the output";
    // The README's call with its digest, through the API server to the
    // watchdog. The watchdog starts last: until the API server's links to
    // it are made, the call is refused at once (220).
    std::string call, callErr;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
      ASSERT_EQ(0, runReadmeBlock(tmp.path(), "api-call", tmp.path() + "/api-call", call, callErr))
          << call << callErr;
      if (call.find("HTTP/1.1 220") != 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(0u, call.find("HTTP/1.1 200")) << call << callErr;
    EXPECT_NE(std::string::npos, call.find("<result>0</result>")) << call;
    EXPECT_NE(std::string::npos, call.find("VoServerCode=VoMessageServer;")) << call;
    EXPECT_NE(std::string::npos, call.find(";Status=1")) << "the message server runs\n" << call;
  }
  {
    // The server serves only links that log in with the installation's key.
    const std::string key = secretOf(suite, "edge-key");
    ASSERT_FALSE(key.empty());
    wextest::FrameClient client(static_cast<uint16_t>(port));
    client.send(wextest::makeEdgeLogin("StatusServer", "3", "{RUN-SCRIPT}", key));
    auto login = client.read();
    ASSERT_TRUE(login);
    EXPECT_EQ(0, login->flag_) << "the key of var/secrets is the servers' EdgeKey";
    client.send(wextest::makeFrame(1, {"ping"}, {}, {}, 0, 3));
    auto reply = client.read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::vector<std::string>{"ping"}, reply->params_);
  }
  if (::access((suite + "/bin/voorgserver").c_str(), X_OK) == 0) {
    // The organisation server is up before the login server, which takes
    // its settings from it; the demo user logs in through the login server.
    const std::size_t orgUp = out.find("voorgserver listens on port 6663");
    ASSERT_NE(std::string::npos, orgUp) << out;
    EXPECT_LT(orgUp, out.find("vologinserver listens")) << out;
    EXPECT_NE(std::string::npos, listed.find("VoOrgServer=true\n")) << listed;
    const std::string password = secretOf(suite, "demo-user");
    ASSERT_FALSE(password.empty());
    EXPECT_EQ(std::string::npos, out.find(password)) << "the password stays out of the output";
    wextest::FrameClient client(6661);
    client.send(wextest::makeFrame(8, {"demo", "demo", "1", password, "0", "0", "", "pc"}, {}, {}, 0, 11));
    auto login = client.read(std::chrono::milliseconds(10000));
    ASSERT_TRUE(login);
    EXPECT_EQ(0, login->flag_) << (login->params_.empty() ? "" : login->params_[0]);
    ASSERT_GE(login->params_.size(), 4u);
    EXPECT_EQ("DEMO1", login->params_[0]);
    EXPECT_EQ("demo", login->params_[2]);
    // The demo users load the directory, invite each other and become
    // contacts; the organisation server keeps its notices in the tree's data.
    EXPECT_NE(std::string::npos, wextest::readFile(suite + "/im_common/conf/voorgserver/voorgserver.conf")
                                     .find("DataPath=" + suite + "/data\n"));
    const auto next = [](wextest::FrameClient& c, uint16_t command) {
      for (;;) {
        auto r = c.read(std::chrono::milliseconds(10000));
        if (!r || r->command_ == command) return r;
      }
    };
    client.send(wextest::makeFrame(200, {"1"}, {}, {}, 0, 12));
    auto tree = next(client, 815);
    ASSERT_TRUE(tree);
    EXPECT_EQ("1", tree->params_.at(0));
    wextest::FrameClient second(6661);
    second.send(wextest::makeFrame(8, {"demo2", "demo", "1", password, "0", "0", "", "pc"}, {}, {}, 0, 13));
    auto login2 = second.read(std::chrono::milliseconds(10000));
    ASSERT_TRUE(login2);
    ASSERT_EQ(0, login2->flag_);
    client.send(wextest::makeFrame(507, {"RUN-INVITE", "DEMO2", "Demo User Two"}, {}, {}, 0, 14));
    auto invited = next(client, 507);
    ASSERT_TRUE(invited);
    EXPECT_EQ(0, invited->flag_);
    auto invitation = next(second, 819);
    ASSERT_TRUE(invitation);
    EXPECT_EQ("NIVU", invitation->params_.at(0));
    second.send(wextest::makeFrame(508, {"RUN-INVITE", "DEMO1", "Demo User"}, {{"replystatus", "0"}}, {}, 0, 15));
    auto replied = next(second, 508);
    ASSERT_TRUE(replied);
    EXPECT_EQ(0, replied->flag_);
    client.send(wextest::makeFrame(500, {"1"}, {}, {}, 0, 16));
    auto contacts = next(client, 500);
    ASSERT_TRUE(contacts);
    EXPECT_NE(std::string::npos, contacts->content_.find("DEMO2")) << contacts->content_;
    if (::access((suite + "/bin/vomessageserver").c_str(), X_OK) == 0) {
      // The README's walk of the demo users, run as it tells a person to:
      // the test program from the build folder, against this tree.
      client.close();
      second.close();
      const std::string build = tmp.path() + "/build";
      ASSERT_EQ(0, ::symlink(WEX_BINARY_DIR, build.c_str()));
      std::string walk, walkErr;
      EXPECT_EQ(0, runReadmeBlock(tmp.path(), "demo-users", tmp.path() + "/demo-users", walk, walkErr))
          << walk << walkErr;
      // It prints the lines the README shows, in that order, a message id
      // where the README has "<id>".
      const std::string shown = readmeBlock("demo-users-output", "text");
      ASSERT_FALSE(shown.empty());
      std::istringstream expected(shown), printed(walk);
      std::string want, line;
      while (std::getline(expected, want)) {
        const std::size_t hole = want.find("<id>");
        const std::string head = want.substr(0, hole);
        const std::string tail = hole == std::string::npos ? std::string() : want.substr(hole + 4);
        bool found = false;
        while (!found && std::getline(printed, line))
          found = line.size() >= head.size() + tail.size() && line.compare(0, head.size(), head) == 0 &&
                  line.compare(line.size() - tail.size(), tail.size(), tail) == 0 &&
                  (hole != std::string::npos || line == want);
        EXPECT_TRUE(found) << "the README shows \"" << want << "\"; the walk printed:\n" << walk;
      }
    }
  }
  const std::string conf = suite + "/im_common/conf/votestserver/votestserver.conf";
  EXPECT_NE(std::string::npos, wextest::readFile(conf).find("EdgeKey=")) << "one key for all servers";
  struct stat st {};
  ASSERT_EQ(0, ::stat(conf.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat((suite + "/im_common/conf/system.ini").c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(std::string::npos, out.find(wextest::readFile(suite + "/var/secrets/edge-key")))
      << "secrets stay out of the output";
  if (::access((suite + "/bin/wexbiz").c_str(), X_OK) == 0) {
    // The HTTP API service and its proxy start before the watchdog, from one
    // owner-only conf/app.conf; clients are told the proxy's address.
    EXPECT_LT(out.find("wexbiz listens on port " + std::to_string(wexbizPort)), watchdogUp) << out;
    EXPECT_LT(out.find("wexzoo listens on port " + std::to_string(proxyPort)), watchdogUp) << out;
    EXPECT_NE(std::string::npos,
              out.find("clients reach the HTTP API through the proxy at http://127.0.0.1:" +
                       std::to_string(proxyPort) + "/"))
        << out;
    const std::string appConf = suite + "/conf/app.conf";
    ASSERT_EQ(0, ::stat(appConf.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    const std::string confText = wextest::readFile(appConf);
    EXPECT_NE(std::string::npos, confText.find("data_path = " + suite + "/data/file\n")) << confText;
    EXPECT_NE(std::string::npos, confText.find("mysqldb_pro = wex_demo\n")) << confText;
    const std::string token = secretOf(suite, "wexbiz-admin-token");
    ASSERT_FALSE(token.empty());
    EXPECT_NE(std::string::npos, confText.find("admin_token = " + token + "\n"));
    EXPECT_EQ(std::string::npos, out.find(token)) << "the token stays out of the output";
    // The directory is served through the proxy only to clients that send
    // the tree's client key.
    const std::string clientKey = secretOf(suite, "wexbiz-client-key");
    ASSERT_FALSE(clientKey.empty());
    ASSERT_EQ(0, ::stat((suite + "/var/secrets/wexbiz-client-key").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_NE(std::string::npos, confText.find("client_key = " + clientKey + "\n"));
    EXPECT_EQ(std::string::npos, out.find(clientKey)) << "the key stays out of the output";
    EXPECT_NE(std::string::npos, out.find("X-Client-Key")) << "clients are told how to pass it";
    const std::string proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
    for (const std::string& key : {std::string(), std::string("not-the-key"), clientKey + "x"}) {
      std::vector<std::pair<std::string, std::string>> headers;
      if (!key.empty()) headers.push_back({"X-Client-Key", key});
      const auto refused = wextest::curlRequest("GET", proxy + "/imapp/depts?uid=u1", headers);
      EXPECT_EQ(403, refused.status) << key << refused.error;
      EXPECT_EQ(std::string::npos, refused.body.find("dept_id")) << refused.body;
    }
    // The README's call of the department tree, through this tree's proxy.
    std::string tree, treeErr;
    EXPECT_EQ(0, runReadmeBlock(tmp.path(), "department-tree", tmp.path() + "/department-tree", tree, treeErr,
                                {{"127.0.0.1:8000", "127.0.0.1:" + std::to_string(proxyPort)}}))
        << tree << treeErr;
    EXPECT_NE(std::string::npos, tree.find("\"method\":\"dept_info\"")) << tree << treeErr;
    EXPECT_NE(std::string::npos, tree.find("DEMODEPT")) << "the demo tenant's department\n" << tree;
    EXPECT_EQ(403, wextest::curlRequest("GET", proxy + "/goapi?op=clear_file").status);
    const auto cleaned = wextest::curlRequest("GET", proxy + "/goapi?op=clear_file", {{"X-Admin-Token", token}});
    EXPECT_EQ(200, cleaned.status) << cleaned.body;
  }
  if (::access((suite + "/bin/vomessageserver").c_str(), X_OK) == 0) {
    // The message server keeps its files in the tree's one data folder, in
    // the plain form every server of the tree reads.
    EXPECT_NE(std::string::npos, out.find("vomessageserver listens on port 6664")) << out;
    const std::string msgConf =
        wextest::readFile(suite + "/im_common/conf/vomessageserver/vomessageserver.conf");
    EXPECT_NE(std::string::npos, msgConf.find("DataPath=" + suite + "/data\n")) << msgConf;
    EXPECT_NE(std::string::npos, msgConf.find("IsZipMsgNte=0\n")) << msgConf;
    EXPECT_NE(std::string::npos, wextest::readFile(suite + "/im_common/conf/vomessageserver/edgeconnection.xml")
                                     .find("<type>3</type>"));
  }

  if (::access((suite + "/bin/vogroupserver").c_str(), X_OK) == 0) {
    // The group server listens on its row's port and keeps its files in the
    // tree's one data folder, in the plain form.
    EXPECT_NE(std::string::npos, out.find("vogroupserver listens on port 6665")) << out;
    const std::string groupConf =
        wextest::readFile(suite + "/im_common/conf/vogroupserver/vogroupserver.conf");
    EXPECT_NE(std::string::npos, groupConf.find("DataPath=" + suite + "/data\n")) << groupConf;
    EXPECT_NE(std::string::npos, groupConf.find("IsZipMsgNte=0\n")) << groupConf;
    wextest::FrameClient group(6665);
    group.send(wextest::makeFrame(113, {}, {}, {}, 0, 9));
    auto alive = group.read();
    ASSERT_TRUE(alive);
    EXPECT_EQ(9u, alive->sequence_);
  }

  // A second run finds everything in place, and keeps what was edited; an
  // app.conf from before the client key gets one, the rest unchanged.
  {
    std::ofstream edit(install);
    edit << "VoLoginServer=false\r\nVoTestServer=true";
  }
  const std::string appConf = suite + "/conf/app.conf";
  const bool biz = ::access((suite + "/bin/wexbiz").c_str(), X_OK) == 0;
  std::string olderConf;
  if (biz) {
    const std::string text = wextest::readFile(appConf);
    const std::size_t at = text.find("client_key = ");
    ASSERT_NE(std::string::npos, at);
    olderConf = text.substr(0, at) + text.substr(text.find('\n', at) + 1);
    std::ofstream(appConf) << olderConf;
  }
  ASSERT_EQ(0, wextest::runProgram({"/bin/bash", script}, tmp.path() + "/again", env, &out, &err, kScriptMs))
      << out << err;
  const std::string kept = wextest::readFile(install);
  EXPECT_EQ(0u, kept.find("VoLoginServer=false\r\nVoTestServer=true\n")) << kept;
  EXPECT_EQ(std::string::npos, kept.find("VoLoginServer=true")) << kept;
  EXPECT_NE(std::string::npos, kept.find("VoFileServer=true\n")) << kept;
  EXPECT_NE(std::string::npos, kept.find("VoWatchDogServer=true\n")) << kept;
  if (biz) {
    const std::string key = secretOf(suite, "wexbiz-client-key");
    const std::string upgraded = wextest::readFile(appConf);
    const std::size_t auth = olderConf.find("[auth]\n") + 7;
    EXPECT_EQ(olderConf.substr(0, auth) + "client_key = " + key + "\n" + olderConf.substr(auth), upgraded);
    EXPECT_EQ(0600u, (::stat(appConf.c_str(), &st), st.st_mode & 0777));
  }

  ASSERT_EQ(0,
            wextest::runProgram({"/bin/bash", script, "stop"}, tmp.path() + "/stop", env, &out, &err, kScriptMs))
      << out << err;
  stopped = true;
  EXPECT_NE(std::string::npos, out.find("votestserver stopped")) << out;
  // The watchdog stops first, so it restarts nothing on the way down.
  EXPECT_LT(out.find("vowatchdogserver stopped"), out.find("votestserver stopped")) << out;
  EXPECT_LT(out.find("vowatchdogserver stopped"), out.find("vologinserver stopped")) << out;
  EXPECT_NE(std::string::npos, out.find("vofileserver stopped")) << out;
  EXPECT_NE(std::string::npos, out.find("vopushserver stopped")) << out;
  if (::access((suite + "/bin/wexbiz").c_str(), X_OK) == 0) {
    EXPECT_NE(std::string::npos, out.find("wexbiz stopped")) << out;
    EXPECT_NE(std::string::npos, out.find("wexzoo stopped")) << out;
  }
  if (::access((suite + "/bin/vogroupserver").c_str(), X_OK) == 0) {
    EXPECT_NE(std::string::npos, out.find("vogroupserver stopped")) << out;
  }
  EXPECT_NE(std::string::npos, out.find("MariaDB stopped")) << out;
  EXPECT_THROW(wextest::FrameClient(static_cast<uint16_t>(port)), std::runtime_error);
}

}  // namespace
