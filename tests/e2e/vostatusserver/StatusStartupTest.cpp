// The status server's start: its settings file is read and left as it was,
// a missing peer list ends the start, and a link must log in before it is
// served.
#include <gtest/gtest.h>

#include "StatusRigFixture.h"

namespace e2e {
namespace {

TEST(StatusStartup, SettingsAreReadAndSavedBackUnchanged) {
  StatusRigOptions o;
  o.loginServers = false;
  StatusRig rig(o);
  ASSERT_NO_THROW(rig.start());
  const std::string conf =
      wextest::readFile(rig.statusTree.file("im_common/conf/vostatusserver/vostatusserver.conf"));
  EXPECT_EQ(std::string::npos, conf.find("Version")) << "missing keys are not added:\n" << conf;
  EXPECT_NE(std::string::npos, conf.find("ServerName=StatusE2E"));
  EXPECT_NE(std::string::npos, rig.status->out().find("VoStatusServer start OK!!"));
  EXPECT_NE(std::string::npos, rig.statusLog().find("VoStatusServer starting ..."));
  // Push server and organisation server each got one link.
  EXPECT_EQ(1u, rig.push->loginsAccepted());
}

TEST(StatusStartup, AMissingPeerListEndsTheStart) {
  wextest::RuntimeTree tree("vostatus-nolist");
  tree.addLibraries(WEX_RUNTIME_LIBS);
  const std::string exe = tree.addProgram(VOSTATUSSERVER_EXE);
  const uint16_t port = static_cast<uint16_t>(wextest::freePort());
  tree.writeSettings("vostatusserver", {{"ServerPort", std::to_string(port)}});
  wextest::ServerProcess p({exe, "-console"}, tree.file("run"));
  ASSERT_TRUE(wextest::waitUntil([&] { return !p.running(); }));
  EXPECT_NE(std::string::npos, p.out().find("initConfigs error")) << p.out();
  EXPECT_FALSE(wextest::portAnswers("127.0.0.1", port));
  EXPECT_EQ("ServerPort=" + std::to_string(port) + "\n",
            wextest::readFile(tree.file("im_common/conf/vostatusserver/vostatusserver.conf")))
      << "saved back as it was read";
}

// Before its edge login a link gets only 16 and 113 served: other commands
// are refused with 302, notices dropped without a word.
TEST(StatusStartup, OnlyTheEdgeLoginAndTheKeepAliveBeforeLogin) {
  StatusRigOptions o;
  o.loginServers = false;
  StatusRig rig(o);
  ASSERT_NO_THROW(rig.start());
  FrameClient c(rig.statusPort);
  for (const uint16_t command : {102, 100, 771, 257, 772, 1221}) {
    c.send(frame(command, {"T1"}, {{"_ssid_", "T1"}}, {}, 40 + command));
    auto r = c.read();
    ASSERT_TRUE(r) << command;
    EXPECT_EQ(command, r->command_);
    EXPECT_EQ(1, r->flag_);
    EXPECT_EQ(std::vector<std::string>{"302"}, r->params_) << command;
  }
  c.send(frame(800, {"m"}, {{"_ssid_", "T1"}, {"_userid_", "U"}, {"_resource_type_", "1"}}));
  c.send(frame(806, {}, {{"_ssid_", "T1"}, {"_userid_", "U"}}));
  auto alive = keepAlive(c, 9);
  ASSERT_TRUE(alive) << "the keep-alive is answered";
  EXPECT_EQ(113, alive->command_);
  EXPECT_NE(9u, alive->sequence_) << "with a sequence of the server's own";
  // A wrong digest is refused with 912 and serves nothing afterwards.
  FrameClient forged(rig.statusPort);
  forged.send(wextest::makeEdgeLogin("L9", "2", "{X}", "not-the-key"));
  auto refused = forged.read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  forged.send(frame(102, {}, {}, {}, 3));
  auto r = forged.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::string>{"302"}, r->params_);
}

}  // namespace
}  // namespace e2e
