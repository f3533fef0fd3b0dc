/*
 * Covers the server configuration from single values up to the start-up steps: tenant flags,
 * parsing of unsigned settings, reading the settings file with its edge list, and opening the
 * dated log file. The settings live in the one ServerConfig::instance(), so what a test stores
 * there is visible to the tests after it. The start-up tests build a TestImpl on a temporary
 * program folder, run initConfigs or initLogger, and then check the shared configuration and the
 * files on disk.
 */
#include "common/ServerConfig.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include "common/ServerImpl.h"
#include "core/TempDir.h"
#include "wexutils/Utils.h"

using namespace TorvikServer::WexCommon;

namespace {

TEST(ServerConfig, TenantFlags) {
  ServerConfig& c = ServerConfig::instance();
  c.setIdentity(ServerIdentity{"vologinserver", "VoLoginServer", "LoginServer", 6661, "2"});
  // A tenant without an entry, the empty id included, gets all sixteen bits set.
  EXPECT_EQ(65535, c.getTenantServerFlags(""));
  EXPECT_EQ(65535, c.getTenantServerFlags("T1"));
  int64_t enc = 9;
  EXPECT_FALSE(c.getTenantMsgEncrypt("T1", enc));
  // The preset 9 proves that a failed lookup still writes its output, setting it to 0.
  EXPECT_EQ(0, enc);
  c.setTenantFlags("T1", TenantFlags{4, 5, 2});
  // The second call replaces the whole entry: the server flags go from 4 to 6 and the encryption
  // value, the third field, from 2 to 1.
  c.setTenantFlags("T1", TenantFlags{6, 5, 1});
  EXPECT_EQ(6, c.getTenantServerFlags("T1"));
  EXPECT_EQ(6, c.getTenantServerFlags("t1")) << "tenant ids compare upper-cased";
  EXPECT_TRUE(c.getTenantMsgEncrypt("T1", enc));
  EXPECT_EQ(1, enc);
  // A mixed-case id stored by one side is the same tenant for the other.
  c.setTenantFlags("aCme", TenantFlags{8, 0, 2});
  EXPECT_EQ(8, c.getTenantServerFlags("ACME"));
  EXPECT_TRUE(c.getTenantMsgEncrypt("acme", enc));
  EXPECT_EQ(2, enc);
  c.setTenantFlags("ACME", TenantFlags{9, 0, 0});
  EXPECT_EQ(9, c.getTenantServerFlags("aCmE")) << "one tenant, one entry";
  EXPECT_FALSE(c.getTenantMsgEncrypt("", enc));
}

// Blanks and tabs around the digits are accepted, but signs, inner blanks and trailing letters
// refuse the whole text. The last two cases sit on the 64-bit limit: the largest value parses, and
// one more is refused instead of wrapping to 0. The output is checked only on success.
TEST(ServerConfig, UnsignedSettingNumbers) {
  const struct {
    std::string text;
    bool ok;
    uint64_t value;
  } cases[] = {{"6661", true, 6661},   {" 42 ", true, 42},  {"\t7", true, 7},
               {"", false, 0},         {"  ", false, 0},    {"abc", false, 0},
               {"12a", false, 0},      {"-5", false, 0},    {"+5", false, 0},
               {"1 2", false, 0},      {"66x4", false, 0},  {" 7000 ", true, 7000},
               {"18446744073709551615", true, 18446744073709551615ull},
               {"18446744073709551616", false, 0}};
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(c.ok, parseUnsignedSetting(c.text, v)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
}

// The settings and log steps, in a program folder of the test's own.
class TestImpl : public ServerImpl {
 public:
  explicit TestImpl(const std::string& program)
      : ServerImpl(ServerIdentity{"vologinserver", "VoLoginServer", "LoginServer", 6661, "2"}) {
    // Setting the same identity again with a program folder makes the configuration derive its
    // paths from the test's folder. It has to happen before initConfigs or initLogger uses them.
    config_->setIdentity(config_->identity(), program);
  }
  std::string edgeFileServer;

 protected:
  void readOwnKeys() override {
    // The mask keeps the low 16 bits, so a setting of 70000 is stored as 4464 (70000 - 65536)
    // rather than replaced by the default.
    config_->EdgeFileServer = static_cast<uint16_t>(readSettingNumber("EdgeFileServer", 0) & 0xFFFF);
    config_->AreaID = readSettingText("AreaID", "0");
    config_->InterconnectMode = readSettingText("InterconnectMode", "0");
  }
  // Returns success without registering anything, as these tests handle no commands.
  bool registerHandlers() override { return true; }
};

class InitConfigsTest : public ::testing::Test {
 protected:
  // Writing a file creates the bin folder. It must exist because the configuration and data paths
  // go through "bin/..", which cannot be resolved without it.
  InitConfigsTest() { tmp_.write("bin/.keep", ""); }
  std::string program() const { return tmp_.path() + "/bin"; }
  std::string conf() const { return "im_common/conf/vologinserver/vologinserver.conf"; }
  // The default is a valid list with no connections. initConfigs fails when this file is missing,
  // so tests that expect success call this first.
  void edgeList(const std::string& xml = "<EdgeConnections></EdgeConnections>") {
    tmp_.write("im_common/conf/vologinserver/edgeconnection.xml", xml);
  }
  wextest::TempDir tmp_{"initconfigs"};
};

// With no settings file at all, the start still succeeds. The paths are compared as plain text,
// with the ".." left in them.
TEST_F(InitConfigsTest, MissingSettingsTakeTheDefaultsAndLeaveAnEmptyFile) {
  edgeList();
  TestImpl impl(program());
  ASSERT_TRUE(impl.initConfigs());
  const ServerConfig& c = ServerConfig::instance();
  EXPECT_EQ("LoginServer", c.ServerName);
  EXPECT_EQ(6661, c.ServerPort);
  EXPECT_EQ(1u, c.LogLevel);
  EXPECT_EQ(TorvikServer::WexUtils::Utils::instance().threadNumber(), c.ThreadNumber);
  EXPECT_EQ("0", c.AreaID);
  EXPECT_EQ("", c.EdgeKey);
  EXPECT_EQ(tmp_.path() + "/bin/../im_common/conf", c.configPath);
  EXPECT_EQ(tmp_.path() + "/bin/log/vologinserver", c.logPath);
  EXPECT_EQ(tmp_.path() + "/bin/../data", c.dataPath);
  EXPECT_EQ("", wextest::readFile(tmp_.file(conf())));
}

// One file mixes good and bad values: the port is read despite the blanks around it, while "12a"
// is no number and leaves the default thread count. ServerName stands below [Other], so it is not
// read as a setting, yet it must survive the writing back. The comment line does not.
TEST_F(InitConfigsTest, KeysAreReadFromTheTopAndTheFileIsWrittenBackAsRead) {
  edgeList(
      "<EdgeConnections><EdgeConnection><type>4</type><id>1</id><ip>127.0.0.1</ip>"
      "<port>6663</port><num>3</num></EdgeConnection></EdgeConnections>");
  tmp_.write(conf(),
             "; a comment\nLogLevel=3\nServerPort= 7001 \nThreadNumber=12a\nAreaID=0571\n"
             "EdgeFileServer=70000\n[Other]\nServerName=Hidden\n");
  TestImpl impl(program());
  ASSERT_TRUE(impl.initConfigs());
  const ServerConfig& c = ServerConfig::instance();
  EXPECT_EQ(3u, c.LogLevel);
  EXPECT_EQ(7001, c.ServerPort);
  EXPECT_EQ(TorvikServer::WexUtils::Utils::instance().threadNumber(), c.ThreadNumber);
  EXPECT_EQ("LoginServer", c.ServerName) << "a key below a section is not a settings key";
  EXPECT_EQ("0571", c.AreaID);
  EXPECT_EQ(70000 & 0xFFFF, c.EdgeFileServer);
  ASSERT_EQ(1u, c.edgeConnections.size());
  EXPECT_EQ("4", c.edgeConnections[0].type);
  EXPECT_EQ(3, c.edgeConnections[0].num);
  const std::string back = wextest::readFile(tmp_.file(conf()));
  EXPECT_EQ(std::string::npos, back.find("comment"));
  EXPECT_EQ(std::string::npos, back.find("InterconnectMode")) << "defaults are not added";
  EXPECT_NE(std::string::npos, back.find("LogLevel=3"));
  EXPECT_NE(std::string::npos, back.find("ServerName=Hidden"));
}

TEST_F(InitConfigsTest, PortsThatAreNotNumbersTakeTheDefault) {
  edgeList();
  // Letters, a trailing letter, a sign and an empty value each fall back to 6661, and the start
  // itself does not fail.
  for (const std::string port : {"abc", "12a", "-1", ""}) {
    tmp_.write(conf(), "ServerPort=" + port + "\n");
    TestImpl impl(program());
    ASSERT_TRUE(impl.initConfigs()) << port;
    EXPECT_EQ(6661, ServerConfig::instance().ServerPort) << port;
  }
}

// One thing is broken at a time. The line without an equals sign fails while the edge list is
// valid; the corrected file then succeeds, so the later failures can come only from the edge list,
// first missing and then not XML.
TEST_F(InitConfigsTest, AMalformedFileOrAMissingEdgeListFails) {
  edgeList();
  tmp_.write(conf(), "ServerName=x\nno equals sign\n");
  EXPECT_FALSE(TestImpl(program()).initConfigs());
  tmp_.write(conf(), "ServerName=x\n");
  EXPECT_TRUE(TestImpl(program()).initConfigs());
  ::unlink(tmp_.file("im_common/conf/vologinserver/edgeconnection.xml").c_str());
  EXPECT_FALSE(TestImpl(program()).initConfigs());
  edgeList("<not xml");
  EXPECT_FALSE(TestImpl(program()).initConfigs());
}

// Collects the full paths of all entries that are not folders, descending into subfolders. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    // Following these two entries would make the recursion revisit the same folders without end.
    if (n == "." || n == "..") continue;
    const std::string path = dir + "/" + n;
    if (e->d_type == DT_DIR) {
      for (const auto& f : filesBelow(path)) out.push_back(f);
    } else {
      out.push_back(path);
    }
  }
  ::closedir(d);
  return out;
}

TEST_F(InitConfigsTest, TheLogFileIsDatedAndTheStartingLineIsALevelTwoLine) {
  // A level two line passes at log level 1 and is held back at level 3, so the two rounds expect
  // opposite results.
  for (const uint64_t level : {1u, 3u}) {
    // Each round has its own folder, so exactly one log file can be expected in it.
    wextest::TempDir tmp("initlogger");
    tmp.write("bin/.keep", "");
    TestImpl impl(tmp.path() + "/bin");
    ServerConfig::instance().LogLevel = level;
    ServerConfig::instance().EdgeKey = "set";
    ASSERT_TRUE(impl.initLogger());
    EXPECT_FALSE(impl.initLogger()) << "the stream is already open";
    const auto files = filesBelow(tmp.path() + "/bin/log/vologinserver");
    ASSERT_EQ(1u, files.size());
    auto& u = TorvikServer::WexUtils::Utils::instance();
    const auto date = u.splitString(u.localDate(), "-");
    const std::string folder = tmp.path() + "/bin/log/vologinserver/" + date[0] + "/" + date[1] + "/" + date[2] + "/";
    // Position 0 means that the path starts with the year, month and day folders, and what follows
    // is the bare file name.
    ASSERT_EQ(0u, files[0].find(folder)) << files[0];
    const std::string name = files[0].substr(folder.size());
    EXPECT_EQ(23u, name.size()) << name;  // YYYY-MM-DD HH-MM-SS.txt
    EXPECT_EQ(std::string::npos, name.find(':'));
    // The file is read while impl still exists, so the starting line must have reached the disk
    // without waiting for the log to be closed.
    const std::string text = wextest::readFile(files[0]);
    EXPECT_EQ(level == 1, text.find("VoLoginServer starting ...") != std::string::npos) << text;
  }
}

}  // namespace
