// The suite launcher's smoke test: ./run.sh on the build at hand (no
// dependency install, no build) with the test server as the one server of a
// runtime tree in a temporary folder, then ./run.sh stop.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "core/CurlClient.h"
#include "core/TempDir.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/TextClient.h"
#include "wexutils/Utils.h"
#include "support/ChildProcess.h"

namespace {


TEST(RunScript, StartsTheBuiltServersAndStopsThem) {
  wextest::TempDir tmp("runscript");
  const std::string suite = tmp.path() + "/suite";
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
    const std::string password = wextest::readFile(suite + "/var/secrets/api-admin");
    EXPECT_EQ(std::string::npos, out.find(password)) << "the password stays out of the output";
    // A call the server answers itself proves the administrator's login.
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string authen =
        TorvikServer::WexUtils::Utils::instance().SHA256Encrypt(ts + "1217" + "admin" + password);
    wextest::TextClient api(wextest::TextClient::Kind::kTcp, 6669);
    api.send(wextest::httpPost("<r><head><method>1217</method><user-login>admin</user-login><password>" +
                               password + "</password><timestamp>" + ts + "</timestamp><authen>" +
                               authen + "</authen></head><body><endata>x</endata><key>k</key></body></r>"));
    auto answer = api.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ("HTTP/1.1 200", answer->firstLine) << answer->raw;
  }
  {
    // The server serves only links that log in with the installation's key.
    std::string key = wextest::readFile(suite + "/var/secrets/edge-key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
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
    std::string password = wextest::readFile(suite + "/var/secrets/demo-user");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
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
      // The two message each other; a message to one who left waits for
      // the next login's 600.
      const auto send = [&](wextest::FrameClient& from, const std::string& to, const std::string& name,
                            uint32_t sequence) {
        from.send(wextest::makeFrame(601, {to + "@DEMO", name}, {{"MsgType", "0"}}, "hello " + to, 0, sequence));
        auto r = next(from, 601);
        return r && r->flag_ == 0 && !r->params_.empty() ? r->params_[0] : std::string();
      };
      // The login server links to the message server, which started after
      // it, at its next reconnection (up to 15 s): until then a send finds
      // no message server and is refused at once (929).
      std::string first;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      for (uint32_t attempt = 0; first.empty() && std::chrono::steady_clock::now() < until; ++attempt) {
        first = send(client, "DEMO2", "Demo User Two", 1000 + attempt);
        if (first.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      ASSERT_FALSE(first.empty());
      // An earlier attempt may have gone through after all.
      const auto noticeOf = [&](wextest::FrameClient& c, const std::string& id) {
        for (auto n = next(c, 800); n; n = next(c, 800))
          if (!n->params_.empty() && n->params_[0] == id) return true;
        return false;
      };
      EXPECT_TRUE(noticeOf(second, first));
      EXPECT_FALSE(send(second, "DEMO1", "Demo User", 18).empty());
      ASSERT_TRUE(next(client, 800));
      second.close();
      const std::string away = send(client, "DEMO2", "Demo User Two", 19);
      ASSERT_FALSE(away.empty());
      wextest::FrameClient back(6661);
      back.send(wextest::makeFrame(8, {"demo2", "demo", "1", password, "0", "0", "", "pc"}, {}, {}, 0, 20));
      auto relogin = next(back, 8);
      ASSERT_TRUE(relogin);
      ASSERT_EQ(0, relogin->flag_);
      // The message is stored, and its notice sent, after the sender's
      // answer: it comes either with the 600's pending notices or live,
      // which may be before the answer to 600.
      back.send(wextest::makeFrame(600, {}, {}, {}, 0, 21));
      bool answered = false, delivered = false;
      for (auto r = back.read(std::chrono::milliseconds(10000)); r && !(answered && delivered);
           r = back.read(std::chrono::milliseconds(10000))) {
        if (r->command_ == 600) {
          EXPECT_EQ(0, r->flag_);
          answered = true;
        }
        if (r->command_ == 800 && !r->params_.empty() && r->params_[0] == away) delivered = true;
      }
      EXPECT_TRUE(answered);
      EXPECT_TRUE(delivered) << "the message sent while demo2 was away";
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
    std::string token = wextest::readFile(suite + "/var/secrets/wexbiz-admin-token");
    while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
    ASSERT_FALSE(token.empty());
    EXPECT_NE(std::string::npos, confText.find("admin_token = " + token + "\n"));
    EXPECT_EQ(std::string::npos, out.find(token)) << "the token stays out of the output";
    // The directory is served through the proxy only to clients that send
    // the tree's client key.
    std::string clientKey = wextest::readFile(suite + "/var/secrets/wexbiz-client-key");
    while (!clientKey.empty() && (clientKey.back() == '\n' || clientKey.back() == '\r')) clientKey.pop_back();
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
    const auto tree = wextest::curlRequest("GET", proxy + "/imapp/depts?uid=u1", {{"X-Client-Key", clientKey}});
    EXPECT_EQ(200, tree.status) << tree.error;
    EXPECT_NE(std::string::npos, tree.body.find("\"method\":\"dept_info\"")) << tree.body;
    EXPECT_NE(std::string::npos, tree.body.find("\"dept_id\"")) << tree.body;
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
    std::string key = wextest::readFile(suite + "/var/secrets/wexbiz-client-key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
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
