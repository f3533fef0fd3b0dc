// The file server's start: where it listens, which settings it reads, and
// what stops it.
#include <gtest/gtest.h>

#include "FileServerRig.h"

namespace e2e {
namespace files {
namespace {

bool accepts(uint16_t port) {
  try {
    FrameClient c(port);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Its own row of type "8" (the one named like ServerName, else the first by
// name) decides the port; the settings file's ServerPort only stands when
// no such row exists.
TEST(FileStartup, TheServerRowOfTypeEightChoosesThePort) {
  FileServerRig rig;
  const int confPort = wextest::freePort();
  const int named = wextest::freePort();
  const int first = wextest::freePort();
  rig.addServerRow("F9", "AAA-first-by-name", 8, first);
  rig.addServerRow("F8", kFileServerName, 8, named);
  rig.addServerRow("L1", "AAA-login", 2, wextest::freePort());
  rig.port = static_cast<uint16_t>(confPort);
  rig.writeSystemIni();
  rig.tree.writeSettings("vofileserver", {{"ServerPort", std::to_string(confPort)},
                                          {"ServerName", kFileServerName},
                                          {"EdgeKey", kEdgeKey}});
  rig.ownSettings = rig.ownSystemIni = true;
  ASSERT_TRUE(rig.start()) << rig.report();
  EXPECT_TRUE(rig.link("2", "Login", static_cast<uint16_t>(named))) << rig.report();
  EXPECT_FALSE(accepts(static_cast<uint16_t>(confPort)));
  rig.server->stop();

  // Another name: the first row by name.
  rig.tree.writeSettings("vofileserver", {{"ServerPort", std::to_string(confPort)},
                                          {"ServerName", "Unlisted"},
                                          {"EdgeKey", kEdgeKey}});
  ASSERT_TRUE(rig.launch()) << rig.report();
  EXPECT_TRUE(rig.link("2", "Login", static_cast<uint16_t>(first))) << rig.report();
  rig.server->stop();
}

// Keys under a section are not read; the file is saved back as it was
// loaded, with no key added; the start line is written at level 2.
TEST(FileStartup, SettingsAreTopLevelKeysAndTheFileStaysAsLoaded) {
  FileServerRig rig;
  rig.port = static_cast<uint16_t>(wextest::freePort());
  rig.writeSystemIni();
  const std::string settings = "ServerPort=" + std::to_string(rig.port) +
                               "\nEdgeKey=" + kEdgeKey + "\n\n[FileServer]\nServerPort=" +
                               std::to_string(wextest::freePort()) + "\n";
  rig.tree.write("im_common/conf/vofileserver/vofileserver.conf", settings);
  rig.ownSettings = rig.ownSystemIni = true;
  ASSERT_TRUE(rig.launch()) << rig.report();
  EXPECT_TRUE(rig.link()) << "the top-level ServerPort is the one; no own row exists";
  const std::string saved = wextest::readFile(rig.settingsFile());
  EXPECT_EQ(std::string::npos, saved.find("LogLevel")) << saved;
  EXPECT_EQ(std::string::npos, saved.find("DataPath")) << saved;
  EXPECT_NE(std::string::npos, saved.find("[FileServer]")) << saved;
  rig.server->stop();
  EXPECT_NE(std::string::npos, rig.logText().find("VoFileServer starting ...")) << "LogLevel 1";
}

TEST(FileStartup, WithoutSystemIniTheStartEnds) {
  FileServerRig rig;
  rig.port = static_cast<uint16_t>(wextest::freePort());
  rig.tree.writeSettings("vofileserver", rig.defaultSettings());
  rig.ownSettings = rig.ownSystemIni = true;
  EXPECT_FALSE(rig.launch());
  const std::string out = rig.waitEnded();
  EXPECT_NE(std::string::npos, out.find("InitDBConfigs loading....")) << out;
  EXPECT_NE(std::string::npos, out.find("initDBConfigs error")) << out;
  EXPECT_EQ(std::string::npos, out.find("InitConfigs loading....")) << out;
  EXPECT_FALSE(accepts(rig.port));
}

}  // namespace
}  // namespace files
}  // namespace e2e
