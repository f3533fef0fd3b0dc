// The organisation server's start: its console texts in order, the port of
// its sys_server row, the failures of each loading step, and what the real
// login server takes from it at its own start (117, 118).
#include <sys/wait.h>

#include <gtest/gtest.h>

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

}  // namespace
