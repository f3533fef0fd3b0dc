// Start-up of the message server: its settings files, the failures that end
// the start before anything listens, and the port the server table gives.
#include <gtest/gtest.h>

#include "MessageServerRig.h"

namespace msge2e {
namespace {

using EdgeList = MsgRigOptions::EdgeList;

// Starts the rig; the test fails with the server's output when it does not
// come up.
#define START(rig)                 \
  try {                            \
    (rig).start();                 \
  } catch (const std::exception& e) { \
    FAIL() << e.what();            \
  }

TEST(MsgStartupTest, WithoutItsSettingsFileEveryKeyTakesItsDefault) {
  MsgRigOptions o;
  o.noConf = true;
  o.edgeList = EdgeList::Empty;
  o.portRowName = "MsgServer";  // the default name finds its port row
  MessageServerRig rig(o);
  START(rig);
  EXPECT_TRUE(wextest::waitUntil([&] { return boost::filesystem::exists(rig.settingsPath()); }));
  EXPECT_EQ("", wextest::readFile(rig.settingsPath())) << "an empty file is left behind";
  // No EdgeKey: the plain digest.
  EXPECT_NO_THROW(rig.link("2", "LoginE2E", ""));
  EXPECT_THROW(rig.link("2", "LoginE2E", kEdgeKey), std::runtime_error);
  EXPECT_TRUE(rig.logged("VoMessageServer starting ..."));
  const std::string out = rig.server->out();
  for (const char* step : {"InitDBConfigs loading....", "InitConfigs loading....", "InitDBConnection loading....",
                           "InitLogger loading....", "InitServer loading....", "VoMessageServer start OK!!"})
    EXPECT_NE(std::string::npos, out.find(step)) << step;
  EXPECT_LT(out.find("InitDBConnection"), out.find("InitLogger")) << "the databases open before the log";
}

TEST(MsgStartupTest, KeysAreReadAtTheTopLevelOnlyAndTheFileStaysAsWritten) {
  const struct {
    const char* name;
    const char* conf;
  } cases[] = {
      {"no ServerName", "EdgeKey=e2e-edge-key\nLogLevel=1\n"},
      {"keys under a section", "[server]\nServerName=Other\nServerPort=1\nEdgeKey=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MsgRigOptions o;
    o.conf = c.conf;
    o.portRowName = "MsgServer";
    o.edgeList = EdgeList::Empty;
    MessageServerRig rig(o);
    START(rig);
    EXPECT_EQ(c.conf, wextest::readFile(rig.settingsPath())) << "no key added";
  }
  // The default name is what the server logs in with on its own links.
  MsgRigOptions o;
  o.conf = "EdgeKey=e2e-edge-key\n";
  o.portRowName = "MsgServer";
  MessageServerRig rig(o);
  START(rig);
  auto login = rig.status->take(16);
  ASSERT_TRUE(login);
  EXPECT_EQ("MsgServer", login->request->params_.at(0));
}

TEST(MsgStartupTest, TheServerTableChoosesThePort) {
  const uint16_t a = static_cast<uint16_t>(wextest::freePort());
  uint16_t b = a;
  while (b == a) b = static_cast<uint16_t>(wextest::freePort());
  const struct {
    const char* serverName;
    uint16_t port;
  } cases[] = {{"B", b}, {"C", a}};  // C has no row: the smallest name, A
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serverName);
    MsgRigOptions o;
    o.portRowName.clear();
    o.edgeList = EdgeList::Empty;
    o.extraSettings = {{"ServerName", c.serverName}};
    MessageServerRig rig(o);
    rig.addServerRow("a", "A", a);
    rig.addServerRow("b", "B", b);
    rig.addServerRow("g", "A", 1, 6);  // another server type
    rig.launch();
    EXPECT_TRUE(rig.server->waitPort(c.port)) << rig.server->out();
  }
}

TEST(MsgStartupTest, FailuresEndTheStartBeforeAnythingListens) {
  const struct {
    const char* name;
    MsgRigOptions options;
    const char* lastStep;
    const char* error;
  } cases[] = {
      {"malformed system.ini",
       [] {
         MsgRigOptions o;
         o.systemIni = "DBType=mysql\nno equals sign here\n";
         o.noConf = true;
         return o;
       }(),
       "InitDBConfigs loading....", "initDBConfigs error"},
      {"no edgeconnection.xml",
       [] {
         MsgRigOptions o;
         o.noConf = true;
         o.edgeList = EdgeList::Missing;
         return o;
       }(),
       "InitConfigs loading....", "initConfigs error"},
      {"DBType MySQL",
       [] {
         MsgRigOptions o;
         o.systemIniOverrides = {{"DBType", "MySQL"}};
         return o;
       }(),
       "InitDBConnection loading....", "initDBConnection error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageServerRig rig(c.options);
    rig.port = static_cast<uint16_t>(wextest::freePort());
    rig.launch();
    ASSERT_TRUE(rig.waitEnded()) << rig.server->out();
    const std::string out = rig.server->out();
    EXPECT_NE(std::string::npos, out.find(std::string(c.lastStep) + "\n" + c.error)) << out;
    EXPECT_EQ(std::string::npos, out.find("InitServer loading....")) << out;
    EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.port));
  }
  // The settings file is read (and written back) only after system.ini:
  // after a malformed one there is none, after a missing peer list there is.
  for (bool systemIniBroken : {true, false}) {
    MsgRigOptions o;
    o.noConf = true;
    if (systemIniBroken) o.systemIni = "DBType=mysql\nno equals sign here\n";
    else o.edgeList = EdgeList::Missing;
    MessageServerRig rig(o);
    rig.launch();
    ASSERT_TRUE(rig.waitEnded());
    EXPECT_EQ(!systemIniBroken, boost::filesystem::exists(rig.settingsPath())) << systemIniBroken;
  }
}

}  // namespace
}  // namespace msge2e
