/*
 * Checks ParseInstallState, which turns install-state text into a map of names to values, and
 * ServiceTable, the shared instance that answers from such a map and keeps the stop marks. The
 * parser cases read from string streams and compare whole maps, so a surplus key fails as surely
 * as a missing one. The table tests all work on the one instance, so their fixture resets it
 * before and after the test body.
 */
#include "ServiceTable.h"

#include <sstream>

#include <gtest/gtest.h>

using TorvikServer::VoWatchDogServer::ParseInstallState;
using TorvikServer::VoWatchDogServer::ServiceTable;

namespace {

using State = std::map<std::string, std::string>;

TEST(ParseInstallState, ReadsTheInstallationsLines) {
  struct Case {
    const char* what;
    std::string file;
    State state;
  };
  // The rows also fix the order of the steps: escapes are decoded before leading blanks are
  // dropped, so "A=%20%20true" gives "true", while "A=   true " keeps its trailing blank. "%%"
  // gives one percent sign.
  const Case cases[] = {
      {"plain lines", "VoLoginServer=true\nVoOrgServer=false\n",
       {{"VoLoginServer", "true"}, {"VoOrgServer", "false"}}},
      {"last line without a line end", "A=true\nB=false", {{"A", "true"}, {"B", "false"}}},
      {"an empty line ends the reading", "A=true\n\nB=true\n", {{"A", "true"}}},
      {"a line of one carriage return ends it", "A=true\r\n\r\nB=true\n", {{"A", "true"}}},
      {"CR LF line ends", "A=true\r\nB=false\r\n", {{"A", "true"}, {"B", "false"}}},
      {"only the last carriage return goes", "A=true\r\r\n", {{"A", "true\r"}}},
      {"a repeated key keeps its last value", "A=true\nA=false\n", {{"A", "false"}}},
      {"a line without = is skipped", "junk\nA=true\n", {{"A", "true"}}},
      {"the key is everything before the first =", " A =x=y\n", {{" A ", "x=y"}}},
      {"the value loses its leading blanks", "A=   true \n", {{"A", "true "}}},
      {"blanks produced by unescaping go too", "A=%20%20true\n", {{"A", "true"}}},
      {"percent escapes", "A=%74rue\nB=50%%\nC=%4A%4a\n",
       {{"A", "true"}, {"B", "50%"}, {"C", "JJ"}}},
      {"a percent without two hex digits stays", "A=%zz\nB=x%4\nC=%\n",
       {{"A", "%zz"}, {"B", "x%4"}, {"C", "%"}}},
      {"an empty value", "A=\n", {{"A", ""}}},
      {"an empty file", "", {}},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.file);
    // A new map for each row, so that no entry of an earlier row can satisfy or spoil the
    // comparison.
    State state;
    ParseInstallState(in, state);
    EXPECT_EQ(c.state, state) << c.what;
  }
}

class ServiceTableTest : public ::testing::Test {
 protected:
  void SetUp() override { table().reset(); }
  void TearDown() override { table().reset(); }
  static ServiceTable& table() { return ServiceTable::instance(); }
};

TEST_F(ServiceTableTest, KnowsTheElevenServices) {
  const State expected = {
      {"VoApiServer", "api"},       {"VoFileServer", "file"},         {"VoGroupServer", "group"},
      {"VoLoginServer", "login"},   {"VoMessageServer", "message"},   {"VoOrgServer", "org"},
      {"VoPushServer", "push"},     {"VoStatusServer", "status"},     {"VoWatchDogServer", "watchdog"},
      {"VoWexBiz", "biz"},          {"VoWexZoo", "zoo"}};
  EXPECT_EQ(expected, table().serviceCodes());
  EXPECT_TRUE(table().isKnownService("VoWexZoo"));
  EXPECT_FALSE(table().isKnownService("voLoginServer")) << "names compare byte for byte";
  // The flag is text with three answers: "true", "false", and empty for a name outside the table.
  // After a reset the known names all answer "false".
  for (const auto& entry : expected) EXPECT_EQ("false", table().stoppedByCommand(entry.first));
  EXPECT_EQ("", table().stoppedByCommand("VoOther"));
}

TEST_F(ServiceTableTest, InstalledIsAnyListedValueButFalse) {
  // None of these names is among the eleven, which shows that the installed test looks only at the
  // state it was given. The comparison with "false" is exact, so "False" and an empty value both
  // count as installed; F is absent and does not.
  table().setInstallState({{"A", "true"}, {"B", "false"}, {"C", ""}, {"D", "yes"}, {"E", "False"}});
  EXPECT_TRUE(table().IsServiceInstalled("A"));
  EXPECT_FALSE(table().IsServiceInstalled("B"));
  EXPECT_TRUE(table().IsServiceInstalled("C"));
  EXPECT_TRUE(table().IsServiceInstalled("D"));
  EXPECT_TRUE(table().IsServiceInstalled("E"));
  EXPECT_FALSE(table().IsServiceInstalled("F"));
}

TEST_F(ServiceTableTest, TheStopFlagIsKeptForTheElevenOnly) {
  table().setStoppedByCommand("VoLoginServer", true);
  EXPECT_EQ("true", table().stoppedByCommand("VoLoginServer"));
  table().setStoppedByCommand("VoLoginServer", false);
  EXPECT_EQ("false", table().stoppedByCommand("VoLoginServer"));
  // Marking an unknown name adds no entry, so the answer stays empty and does not become "true".
  table().setStoppedByCommand("VoOther", true);
  EXPECT_EQ("", table().stoppedByCommand("VoOther"));
}

}  // namespace
