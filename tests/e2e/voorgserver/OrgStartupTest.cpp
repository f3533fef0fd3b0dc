// The organisation server's start: its console texts in order, the port of
// its sys_server row, the failures of each loading step, what the real
// login server takes from it at its own start (117, 118), the timers the
// start arms (with their periods shortened) and the scheduled tasks it
// loads.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/TempDir.h"
#include "rig/OrgLoginRig.h"
#include "wexutils/Utils.h"

namespace {

using namespace orgrig;

TEST(OrgStartup, PrintsItsStepsInOrderAndListensOnThePortOfItsRow) {
  OrgLoginRig rig;
  rig.startOrg();
  const std::string out = rig.org->out();
  std::size_t at = 0;
  for (const char* text : {"InitDBConfigs loading....", "InitConfigs loading....", "InitLogger loading....",
                           "InitDBConnection loading....", "InitServer loading....",
                           "------------------------------------------------", "VoOrgServer start OK!!"}) {
    const std::size_t found = out.find(text, at);
    ASSERT_NE(std::string::npos, found) << text << " in\n" << out;
    at = found;
  }
  // No ServerPort in the settings: the port is the one of the server's row.
  wextest::FrameClient c(rig.orgPort);
  EXPECT_TRUE(rig.orgLogged("VoOrgServer starting ..."));
}

struct StartFailure {
  const char* name;
  bool systemIni;
  bool settings;
  bool database;
  const char* text;
};

class OrgStartFailure : public ::testing::TestWithParam<StartFailure> {};

TEST_P(OrgStartFailure, EndsWithItsTextAndAFailingStatus) {
  const StartFailure& f = GetParam();
  OrgLoginRig rig;
  rig.tree.addLibraries(WEX_RUNTIME_LIBS);
  rig.tree.addLibraries(WEX_BACKEND_RUNTIME_LIBS);
  const std::string exe = rig.tree.addProgram(VOORGSERVER_EXE);
  auto ini = wextest::systemIniKeys(rig.system);
  if (!f.database)
    for (auto& k : ini)
      if (k.first == "DBName") k.second = "no_such_database_here";
  if (f.systemIni) rig.tree.write("im_common/conf/system.ini", wextest::settingsText(ini));
  if (f.settings)
    rig.tree.writeSettings("voorgserver", {{"EdgeKey", kEdgeKey}});
  else
    rig.tree.write("im_common/conf/voorgserver/placeholder", "");
  wextest::ServerProcess p({exe, "-console"}, rig.tree.file("fail"));
  ASSERT_TRUE(wextest::waitUntil([&] { return !p.running(); }, Millis(30000))) << p.out();
  EXPECT_NE(std::string::npos, p.out().find(f.text)) << p.out();
  EXPECT_EQ(std::string::npos, p.out().find("start OK")) << p.out();
  const int status = p.stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(0, WEXITSTATUS(status));
}

INSTANTIATE_TEST_SUITE_P(Steps, OrgStartFailure,
                         ::testing::Values(StartFailure{"NoSystemIni", false, true, true, "initDBConfigs error"},
                                           StartFailure{"NoSettings", true, false, true, "initConfigs error"},
                                           StartFailure{"NoDatabase", true, true, false, "initDBConnection error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OrgStartup, TheLoginServerTakesTheKeyTheFlagsAndTheServerListFromIt) {
  // A tenant that enciphers its frames: the login server must have the
  // message key from 118 and the tenant's flags to answer it enciphered.
  OrgRigOptions o;
  o.tenantSettings = {{"msg_encrypt", "1"}};
  OrgLoginRig rig(o);
  rig.setMessageKey("0123456789abcdef0123456789abcdef");
  rig.addUser({"U1", "alice", "pw"});
  // start() waits for three links to each listed status and message server.
  rig.start();
  auto c = rig.client();
  c->setMessageKey("0123456789abcdef0123456789abcdef");
  auto r = rig.login(*c, "alice", "pw");
  ASSERT_TRUE(r);
  ASSERT_EQ(0, r->flag_) << param(*r, 0);
  EXPECT_EQ("1", header(*r, "msgencrypt"));
  // After the login the organisation server's answers reach the tenant's
  // clients enciphered with the key the login server took from 118.
  c->send(frame(225, {"ui", "theme"}, {}, {}, 5));
  auto setting = c->read(Millis(5000));
  ASSERT_TRUE(setting);
  EXPECT_EQ(1, setting->cipher_);
  EXPECT_EQ(0, setting->flag_) << param(*setting, 0);
  EXPECT_EQ((std::vector<std::string>{"ui", "theme", ""}), setting->params_);
}

// The reload timer and the scan-code sweep, every few hundred
// milliseconds: each runs again after it ran, a reload picks up what the
// database holds, a reload whose system data or directory fails to load
// leaves the directory in use and the next reload comes all the same, and
// the stop ends the process with the timers still armed.
TEST(OrgStartup, TheReloadAndTheSweepRunAgainAndAgainUntilTheStop) {
  OrgRigOptions o;
  o.orgEnv = {"WEX_TEST_RELOAD_MS=200", "WEX_TEST_MAINTAIN_MS=100", "WEX_TEST_SCAN_CODE_MAX_AGE_S=1"};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.start();
  const auto count = [&](const std::string& line) { return wextest::occurrences(rig.orgLog(), line); };
  const auto nameAtLogin = [&] {
    auto c = rig.client();
    auto r = rig.login(*c, "alice", "pw");
    return r && r->flag_ == 0 ? param(*r, 3) : std::string("<refused>");
  };
  const auto renameInDatabase = [&](const std::string& name) {
    rig.tenant.exec("UPDATE hs_user SET USER_NAME = " + SqlQuoted(name) + " WHERE USER_ID = 'U1'");
  };
  // Waits until the line was written n more times: a whole reload has run
  // since, under what the test changed before.
  const auto waitMore = [&](const std::string& line, std::size_t n) {
    const std::size_t before = count(line);
    return wextest::waitUntil([&] { return count(line) >= before + n; }, Millis(15000));
  };

  ASSERT_TRUE(waitMore("Init CacheData Cost", 2)) << rig.orgLog();
  renameInDatabase("Alice reloaded");
  EXPECT_TRUE(wextest::waitUntil([&] { return nameAtLogin() == "Alice reloaded"; }, Millis(15000)))
      << "no cache command: the reload brings it";

  rig.system.exec("RENAME TABLE sys_config TO sys_config_gone");
  ASSERT_TRUE(waitMore("Init SysData Error", 1));
  renameInDatabase("Not while failing");
  ASSERT_TRUE(waitMore("Init SysData Error", 1));
  EXPECT_EQ("Alice reloaded", nameAtLogin()) << "the directory in use stays";
  rig.system.exec("RENAME TABLE sys_config_gone TO sys_config");
  EXPECT_TRUE(wextest::waitUntil([&] { return nameAtLogin() == "Not while failing"; }, Millis(15000)))
      << "the reloads came back";

  rig.tenant.exec("RENAME TABLE hs_user TO hs_user_gone");
  ASSERT_TRUE(waitMore("LoadUserInfoData T1 Error", 2));
  EXPECT_EQ("Not while failing", nameAtLogin()) << "a directory that fails to build keeps the one in use";
  rig.tenant.exec("RENAME TABLE hs_user_gone TO hs_user");

  // A scan code nobody confirmed is swept once older than its age.
  auto login = rig.link("2", "LoginX");
  auto code = rig.ask(*login, 265);
  ASSERT_TRUE(code);
  ASSERT_EQ(0, code->flag_);
  EXPECT_TRUE(rig.orgLogged("CheckScanCodeTimeout: 1 scan codes dropped", Millis(15000)));

  const int status = rig.org->stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// A scheduled task whose target is HTTPS behind the installation's own CA:
// TimeTaskCAFile names the CA the posts are verified against.
TEST(OrgStartup, AScheduledHttpsTaskIsPostedUnderTheConfiguredCa) {
  wextest::FakeHttp::Options ho;
  ho.tls = true;
  ho.ca = std::make_shared<wextest::TestCa>();
  wextest::FakeHttp web(ho);
  web.post("/task/T1", [](const wextest::HttpRequest&, wextest::HttpResponse& res) { res.setContent("ok", "text/plain"); });
  OrgRigOptions o;
  o.orgSettings = {{"TimeTaskCAFile", web.caFile()}};
  // A task minute of 20 ms: the shortest period, 3 minutes, is 60 ms.
  o.orgEnv = {"WEX_TEST_TIMETASK_MINUTE_MS=20"};
  OrgLoginRig rig(o);
  rig.system.exec("INSERT INTO sys_time_task (Task_ID, Task_Name, Task_Period, Task_Target, SAAS_ID) VALUES "
                  "('TT1', 'tick', 3, " + SqlQuoted("HTTPS" + web.baseUrl().substr(5) + "/task/[saas_id]") + ", 'T1')");
  rig.startOrg();
  ASSERT_TRUE(web.waitForRequests(1, Millis(15000))) << rig.orgLog();
  EXPECT_EQ("/task/T1", web.requests().front().path);
}

}  // namespace
