/*
 * Runs initConfigs on conf files written to a temporary folder and compares what the server and
 * the ServerConfig singleton then hold. The program folder is the "bin" below that folder, and the
 * conf file is found beside it under im_common, so the override of the program path must come
 * before initConfigs.
 */
#include "WatchDogServerImpl.h"

#include <gtest/gtest.h>

#include "common/ServerConfig.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using TorvikServer::VoWatchDogServer::WatchDogServerImpl;
using TorvikServer::WexCommon::ServerConfig;

namespace {

// The settings step in a program folder of the test's own.
class TestWatchDog : public WatchDogServerImpl {
 public:
  // Keeps the identity already set and replaces only the program folder. The singleton holds this
  // path, so it stays changed after the object is gone.
  explicit TestWatchDog(const std::string& program) {
    ServerConfig& c = ServerConfig::instance();
    c.setIdentity(c.identity(), program);
  }
};

// Text where a number is expected counts as a missing key: "ServerPort=watchdog" gives 6668 and
// "LogLevel=high" gives 1. Keys below a section header are not read either, so the 7001 there
// leaves 6668.
TEST(WatchDogSettings, MissingOrUnreadableKeysTakeTheDefaults) {
  const std::string conf = "im_common/conf/vowatchdogserver/vowatchdogserver.conf";
  const struct {
    const char* text;  // nullptr: no file
    const char* version;
    uint64_t logLevel;
    const char* serverName;
    uint16_t port;
  } cases[] = {
      {nullptr, "5.0", 1, "WatchDogServer", 6668},
      {"", "5.0", 1, "WatchDogServer", 6668},
      {"ServerPort=watchdog\nLogLevel=high\n", "5.0", 1, "WatchDogServer", 6668},
      {"ServerPort=\n", "5.0", 1, "WatchDogServer", 6668},
      {"[WatchDogServer]\nServerPort=7001\nVersion=6.0\nServerName=Hidden\n", "5.0", 1,
       "WatchDogServer", 6668},
      {"Version=6.1\nLogLevel=4\nServerName=WD2\nServerPort=7002\n", "6.1", 4, "WD2", 7002},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(no file)");
    wextest::TempDir tmp("watchdog-settings");
    tmp.write("bin/.keep", "");
    if (c.text) tmp.write(conf, c.text);
    TestWatchDog impl(tmp.path() + "/bin");
    ASSERT_TRUE(impl.initConfigs());
    const ServerConfig& config = ServerConfig::instance();
    EXPECT_EQ(c.version, impl.version());
    EXPECT_EQ(c.logLevel, config.LogLevel);
    EXPECT_EQ(c.serverName, config.ServerName);
    EXPECT_EQ(c.port, config.ServerPort);
    // The thread number is expected from Utils and not from the conf file.
    EXPECT_EQ(TorvikServer::WexUtils::Utils::instance().threadNumber(), config.ThreadNumber);
    EXPECT_EQ(c.text ? c.text : "", wextest::readFile(tmp.file(conf))) << "written back as read";
  }
}

}  // namespace
