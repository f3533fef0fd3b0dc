// The push server's start: its port from its server row or its settings,
// the steps that end the start, the settings file it saves back and the
// log line of its start.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "PushFixture.h"

namespace e2e {
namespace push {
namespace {

TEST(PushStartup, ListensOnThePortOfItsServerRow) {
  PushRig rig;
  ASSERT_TRUE(rig.tryStart()) << rig.report();
  EXPECT_NE(std::string::npos, rig.server->out().find("VoPushServer start OK!!"));
  const std::string out = rig.server->out();
  std::size_t at = 0;
  for (const char* step : {"InitDBConfigs loading....", "InitConfigs loading....",
                           "InitLogger loading....", "InitDBConnection loading....",
                           "initIosPushMsg loading....", "InitServer loading...."}) {
    at = out.find(step, at);
    EXPECT_NE(std::string::npos, at) << step << " in order:\n" << out;
  }
  EXPECT_NE(std::string::npos, rig.logText().find("VoPushServer starting ..."));
  // The settings file is saved back without the keys it lacked, for its
  // owner's eyes only: it holds the key passwords.
  const std::string conf = wextest::readFile(rig.settingsFile());
  EXPECT_EQ(std::string::npos, conf.find("ServerPort")) << conf;
  EXPECT_EQ(std::string::npos, conf.find("Version")) << conf;
  EXPECT_NE(std::string::npos, conf.find("CertConnectPassword=")) << conf;
  struct stat st {};
  ASSERT_EQ(0, ::stat(rig.settingsFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  const std::string log = rig.logText();
  for (const char* secret : {kCheckPassword, kConnectPassword, kEdgeKey})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  // Its queues and threads go cleanly when it is stopped.
  auto status = rig.status();
  status->send(push900({token(1), "A", "+1"}, "x", 1));
  ASSERT_TRUE(status->read());
  ASSERT_TRUE(rig.gateway->waitForFrames(1, Millis(10000)));
  const int exit = rig.server->stop();
  EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << exit << rig.report();
}

TEST(PushStartup, WithoutARowANumberlessServerPortGives6666) {
  // The run script's test starts a push server on 6666 too.
  ASSERT_TRUE(wextest::holdFixedPort(6666)) << "another test held port 6666 throughout";
  if (wextest::portAnswers("127.0.0.1", 6666)) GTEST_SKIP() << "port 6666 is taken on this machine";
  PushRigOptions o;
  o.serverRow = false;
  o.settings = {{"ServerPort", "abc"}};
  o.logLevel = "3";
  PushRig rig(o);
  rig.port = 6666;
  ASSERT_TRUE(rig.tryStart()) << rig.report();
  auto status = rig.status();
  status->send(frame(905, {}, {}, {}, 5));
  ASSERT_TRUE(status->read()) << "the status server's link is refused 905, but answered";
  EXPECT_EQ(std::string::npos, rig.logText().find("VoPushServer starting ..."))
      << "the start line is below LogLevel 3";
}

TEST(PushStartup, AStepThatFailsEndsTheStartWithItsText) {
  {
    PushRig rig;
    rig.ownSystemIni = true;  // none written
    EXPECT_FALSE(rig.tryStart());
    const std::string out = rig.waitEnded();
    EXPECT_EQ("InitDBConfigs loading....\ninitDBConfigs error\n", out);
    EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.port));
  }
  {
    PushRig rig;
    rig.system.exec("DROP TABLE sys_server_relation");
    EXPECT_FALSE(rig.tryStart());
    const std::string out = rig.waitEnded();
    const std::size_t step = out.find("InitDBConnection loading....");
    ASSERT_NE(std::string::npos, step) << out;
    EXPECT_NE(std::string::npos, out.find("initDBConnection error", step)) << out;
    EXPECT_EQ(std::string::npos, out.find("initIosPushMsg loading...."));
    EXPECT_NE(std::string::npos, rig.logText().find("sysdata_mgr_.InitData Error"));
    EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.port));
  }
}

TEST(PushStartup, EmptyRelationAndTenantServerTablesAndATenantWithoutDatabase) {
  PushRig rig;
  rig.system.exec("DELETE FROM sys_saas_server");
  rig.system.exec("DELETE FROM sys_server_relation");
  wextest::addSaasRow(rig.system, "T3", "no_such_database");
  ASSERT_TRUE(rig.tryStart()) << rig.report();
}

}  // namespace
}  // namespace push
}  // namespace e2e
