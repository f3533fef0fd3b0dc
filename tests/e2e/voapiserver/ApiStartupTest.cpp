// The start-up: the port from sys_server, the settings file, the edge logins
// as server type "10", and the start's failures.
#include "ApiRig.h"
#include "wexnetio/EdgeLogin.h"

namespace apie2e {
namespace {

TEST_F(ApiTest, ThePortComesFromItsSysServerRow) {
  ApiRigOptions o = listing({});
  o.ownSettings = true;
  const int filePort = wextest::freePort();
  o.settings = {{"ServerPort", std::to_string(filePort)}, {"EdgeKey", kApiEdgeKey}};
  START_API(o);
  // The rig's row named APIServer holds the port the server listens on.
  EXPECT_TRUE(wextest::portAnswers("127.0.0.1", rig().port));
  EXPECT_FALSE(wextest::portAnswers("127.0.0.1", filePort));
}

TEST_F(ApiTest, AOneKeySettingsFileStaysOneKeyAndPlainDigestsServe) {
  // The organisation server has no key either.
  ApiRigOptions o = listing({"4"});
  o.ownSettings = true;
  o.edgeKey = "";
  o.rowName = "";
  o.settings = {{"ServerPort", "{port}"}};
  // Without a row of its own the file's port holds.
  START_API(o);
  EXPECT_EQ("ServerPort=" + std::to_string(rig().port) + "\n", wextest::readFile(rig().settingsFile()));
  auto c = rig().connect();
  EXPECT_EQ("200", status(post(*c, Call("1028"))));
  EXPECT_NE(std::string::npos, rig().logText().find("EdgeKey is not set"));
}

TEST_F(ApiTest, EdgeLoginsAreKeyedAsServerType10) {
  START_API(listing({"5"}, {"5"}));
  // The message server's stand-in hears from the API server alone.
  auto logins = rig().backends.msg->frames(16);
  ASSERT_GE(logins.size(), 2u);
  for (const auto& f : logins) {
    const auto& p = f.request->params_;
    ASSERT_EQ(5u, p.size());
    EXPECT_EQ(kApiServerName, p[0]);
    EXPECT_EQ("10", p[1]);
    EXPECT_EQ('{', p[2].front());
    EXPECT_EQ(p[3], TorvikServer::WexNetIO::edgeLoginDigest(kApiEdgeKey, p[0], p[2]));
    EXPECT_EQ("0", p[4]);
  }
}

TEST_F(ApiTest, ALinkWhoseLoginIsRefusedCarriesNothing) {
  ApiRigOptions o = listing({"4"}, {"4"});
  o.requestTimeoutMs = 500;
  o.waitForLinks = false;
  prepare(o);
  FakePeer::Options refusing;
  refusing.edgeKey = kApiEdgeKey;
  refusing.type = "4";
  refusing.refuseLogins = true;
  rig().backends.org = std::make_unique<FakePeer>(refusing);
  START_API();
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().backends.org->loginsRefused() >= 2; }));
  auto c = rig().connect();
  EXPECT_EQ("929", status(post(*c, Call("1028"), Millis(10000))));
  EXPECT_EQ(0u, rig().backends.org->count(1028));
}

TEST_F(ApiTest, SeveralRowsOfType10NoneNamedSoKeepTheFilesPort) {
  ApiRigOptions o = listing({});
  o.rowName = "";
  prepare(o);
  rig().addServerRow("B", "OtherApiB", 10, wextest::freePort());
  rig().addServerRow("C", "OtherApiC", 10, wextest::freePort());
  START_API();
  EXPECT_TRUE(wextest::portAnswers("127.0.0.1", rig().port));
  EXPECT_NE(std::string::npos, rig().logText().find("none named APIServer"));
}

// The pool is made before the server starts (the database connection's
// timers need it): ThreadNumber shapes it all the same.
TEST_F(ApiTest, ThreadNumberGivesThePoolItsThreads) {
  ApiRigOptions o = listing({});
  o.threads = 3;
  START_API(o);
  EXPECT_TRUE(wextest::waitUntil(
      [&] { return rig().logText().find("I/O service(s) run by 3 threads") != std::string::npos; }))
      << rig().logText();
}

TEST_F(ApiTest, FailedStarts) {
  struct Row {
    const char* name;
    std::string systemIni;  // empty: no file
    const char* text;
  };
  const auto& ep = wextest::MariaDbFixture::instance().endpoint();
  const std::string good = "DBServer=127.0.0.1\nDBPort=" + std::to_string(ep.port) + "\nDBUser=" + ep.user +
                           "\nDBPassword=" + ep.password + "\n";
  const Row rows[] = {
      {"no system.ini", "", "initDBConfigs error"},
      {"a type in the wrong case", "DBType=MySQL\n" + good, "initDBConnection error"},
      {"no such database", "DBType=mysql\nDBName=no_such_db_at_all\n" + good, "initDBConnection error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ApiRig r;
    r.tree.writeEdgeConnections("voapiserver", {});
    if (!row.systemIni.empty()) r.tree.write("im_common/conf/system.ini", row.systemIni);
    r.launch();
    ASSERT_TRUE(wextest::waitUntil([&] { return !r.server->running(); }));
    EXPECT_NE(std::string::npos, r.server->out().find(row.text)) << r.server->out();
    EXPECT_EQ(std::string::npos, r.server->out().find("start OK"));
  }
}

}  // namespace
}  // namespace apie2e
