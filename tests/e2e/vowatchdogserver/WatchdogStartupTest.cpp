// The watchdog's start-up: its settings file and its install-state file.
#include <unistd.h>

#include "RigFixture.h"

namespace e2e {
namespace {

TEST(WatchdogStartup, WithoutTheInstallStateFileItDoesNotListen) {
  // The rig's constructor writes the install-state file, so it can only be taken away afterwards,
  // before the watchdog starts.
  WatchdogRig rig;
  ::unlink(rig.tree.file("im_common/conf/imserver_install.conf").c_str());
  wextest::ServerProcess watchdog({rig.watchdogExe(), "-console"}, rig.tree.file("out"),
                                  rig.childEnv());
  // Waiting for the exit first means the output below is whole. The searches pin how far start-up
  // got: the install-state step began and failed, and the later "InitServer loading...." was not
  // reached. That text cannot match inside "InitServerInfoMgr loading....".
  EXPECT_TRUE(wextest::waitUntil([&] { return !watchdog.running(); }));
  const std::string out = watchdog.out();
  EXPECT_NE(std::string::npos, out.find("InitServerInfoMgr loading....")) << out;
  EXPECT_NE(std::string::npos, out.find("InitServerInfoMgr error")) << out;
  EXPECT_EQ(std::string::npos, out.find("InitServer loading....")) << out;
  EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.watchdogPort));
}

TEST(WatchdogStartup, MissingKeysAreNotWrittenBack) {
  WatchdogOptions options;
  // Only the port (a fixed default port would meet other tests' servers).
  options.settings = {{"ServerPort", ""}};
  // A non-empty settings list stops the rig from writing its own keys. The real port is known only
  // once the rig exists, so the blank one is replaced below.
  WatchdogRig rig(options);
  const std::string conf = rig.tree.file("im_common/conf/vowatchdogserver/vowatchdogserver.conf");
  const std::string text = "ServerPort=" + std::to_string(rig.watchdogPort) + "\n";
  rig.tree.write("im_common/conf/vowatchdogserver/vowatchdogserver.conf", text);
  ASSERT_NO_THROW(rig.startWatchdog());
  EXPECT_NE(std::string::npos, rig.watchdog->out().find("VoWatchdogServer start OK!!"));
  // An exact comparison, so a default appended for any missing key would fail here.
  EXPECT_EQ(text, wextest::readFile(conf));
  EXPECT_NE(std::string::npos, rig.logText().find("VoWatchdogServer starting ..."));
}

}  // namespace
}  // namespace e2e
