// Start-up of the group server: the five steps in their order, the port the
// server table gives, and the failures that end the start before anything
// listens.
#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

// Each test sets up a GroupServerRig, through its options, its server-table rows or both, before
// the process runs, then judges the start from outside by its standard output, its log and its
// port. The first test follows a good start through startOrFail. The other two call launch
// themselves, because one waits for a particular port and the other for the process to end. Rows
// and options must be in place before the launch, since the server takes its port and its database
// settings while starting.
TEST(GroupStartupTest, TheStepsInOrderAndTheSettingsFileAsWritten) {
  GroupServerRig rig;
  ASSERT_NO_FATAL_FAILURE(startOrFail(rig));
  const std::string out = rig.server->out();
  std::size_t at = 0;
  for (const char* step : {"InitDBConfigs loading....", "InitConfigs loading....", "InitDBConnection loading....",
                           "InitLogger loading....", "InitServer loading....",
                           "------------------------------------------------\nVoGroupServer start OK!!"}) {
    // Each search begins at the previous hit, so a step printed too early is not found and the
    // test fails on order as well as on absence.
    const std::size_t found = out.find(step, at);
    ASSERT_NE(std::string::npos, found) << step << "\n" << out;
    at = found;
  }
  EXPECT_TRUE(rig.logged("VoGroupServer starting ..."));
  // Read after the start, so a key the server wrote back into its settings would show here.
  const std::string settings = wextest::readFile(rig.settingsPath());
  EXPECT_EQ(std::string::npos, settings.find("IsZipMsgNte")) << "no key added:\n" << settings;
  EXPECT_EQ(std::string::npos, settings.find("Version"));
  const std::string password = wextest::MariaDbFixture::instance().password();
  // An empty password would be found at position 0 of any text, so the search means something only
  // when there is one.
  if (!password.empty()) {
    EXPECT_EQ(std::string::npos, rig.logText().find(password)) << "the database password is never logged";
    EXPECT_EQ(std::string::npos, out.find(password));
  }
  // Keys under a section are not read, and a higher LogLevel leaves out the
  // start line.
  BackendRigOptions o;
  o.extraSettings = {{"LogLevel", "3"}};
  GroupServerRig quiet(o);
  ASSERT_NO_FATAL_FAILURE(startOrFail(quiet));
  auto api = quiet.api();
  // The answered request shows that the server is up and serving, so the missing start line is not
  // just a line still to come.
  api->send(frame(113, {}, {}, {}, 4));
  ASSERT_TRUE(api->read());
  EXPECT_FALSE(quiet.logged("VoGroupServer starting ...", Millis(300)));
}

TEST(GroupStartupTest, TheServerTableChoosesThePort) {
  const uint16_t a = static_cast<uint16_t>(wextest::freePort());
  // Starting equal to a makes the loop draw at least once; with equal ports the cases could not
  // tell row A from row B.
  uint16_t b = a;
  while (b == a) b = static_cast<uint16_t>(wextest::freePort());
  const uint16_t own = static_cast<uint16_t>(wextest::freePort());
  const struct {
    const char* serverName;
    bool rows;
    uint16_t port;
  } cases[] = {
      {"B", true, b},      // the row of its name
      {"C", true, a},      // no row of its name: the smallest name, A
      {"B", false, own},   // no row of type 6: ServerPort of the settings file
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.serverName) + (c.rows ? " with rows" : " without rows"));
    BackendRigOptions o;
    o.portRowName = "";
    // ServerPort is set in every case, so an answer on a or b shows that the table goes before the
    // settings file.
    o.extraSettings = {{"ServerName", c.serverName}, {"ServerPort", std::to_string(own)}};
    GroupServerRig rig(o);
    if (c.rows) {
      rig.addServerRow("a", "A", a, 6);
      rig.addServerRow("b", "B", b, 6);
    }
    // Shares the name B with a wanted row: a lookup that ignored the type would find port 1 in the
    // case without rows, instead of falling back to own.
    rig.addServerRow("m", "B", 1, 5);  // another server type
    // "0" sorts before "A", so a smallest-name choice across all types would give port 2 for
    // server C.
    rig.addServerRow("0", "0", 2, 7);
    rig.launch();
    EXPECT_TRUE(rig.server->waitPort(c.port)) << rig.server->out();
  }
}

TEST(GroupStartupTest, FailuresEndTheStartBeforeAnythingListens) {
  // Each case breaks one input and names the last step that should be printed and the error line
  // that follows it.
  const struct {
    const char* name;
    BackendRigOptions options;
    const char* lastStep;
    const char* error;
  } cases[] = {
      {"no system.ini",
       [] {
         BackendRigOptions o;
         o.noSystemIni = true;
         return o;
       }(),
       "InitDBConfigs loading....", "initDBConfigs error"},
      {"no vogroupserver.conf",
       [] {
         BackendRigOptions o;
         o.noConf = true;
         return o;
       }(),
       "InitConfigs loading....", "initConfigs error"},
      {"malformed vogroupserver.conf",
       [] {
         BackendRigOptions o;
         o.conf = "LogLevel=1\nno equals sign here\n";
         return o;
       }(),
       "InitConfigs loading....", "initConfigs error"},
      {"a database password that does not log on",
       [] {
         BackendRigOptions o;
         o.systemIniOverrides = {{"DBPassword", "never-logged-secret"}, {"DBUser", "nobody_here"}};
         return o;
       }(),
       "InitDBConnection loading....", "initDBConnection error"},
      {"a database type without a back end",
       [] {
         BackendRigOptions o;
         o.systemIniOverrides = {{"DBType", "MySQL"}};
         return o;
       }(),
       "InitDBConnection loading....", "initDBConnection error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GroupServerRig rig(c.options);
    rig.port = static_cast<uint16_t>(wextest::freePort());
    // With a valid row for this server's own name, the port it would have used is known, which
    // gives the later check that nothing answers there its meaning.
    rig.addServerRow("own", kServerName, rig.port, 6);
    rig.launch();
    // Output and port are looked at only once the process has ended, so neither can change
    // afterwards.
    ASSERT_TRUE(rig.waitEnded()) << rig.server->out();
    const std::string out = rig.server->out();
    const std::size_t step = out.find(c.lastStep);
    ASSERT_NE(std::string::npos, step) << out;
    // The newlines on both sides require the error to be a whole line, and searching from the step
    // requires it to come after.
    EXPECT_NE(std::string::npos, out.find(std::string("\n") + c.error + "\n", step)) << out;
    EXPECT_EQ(std::string::npos, out.find("InitServer loading....")) << out;
    EXPECT_FALSE(wextest::portAnswers("127.0.0.1", rig.port));
    for (const std::string& text : {out, rig.server->err(), rig.logText()})
      EXPECT_EQ(std::string::npos, text.find("never-logged-secret")) << "the database password is never shown";
  }
}

}  // namespace
}  // namespace groupe2e
