// Commands 944 and 945 from the API server's link, and the commands served
// before any login (113, 8, 16).
#include "RigFixture.h"

namespace e2e {
namespace {

TEST_F(WatchdogTest, StatusOfEachKindOfService) {
  WatchdogOptions options;
  options.moreInstallState = "VoMadeUpServer=true\nVoOrgServer=true\nVoGroupServer=false\n";
  START_RIG(options);
  auto api = rig().link("10", "{API-LINK}");

  auto running = rig().query(*api, kLogin, 9);
  ASSERT_TRUE(running);
  EXPECT_EQ(944, running->command_);
  EXPECT_EQ(9u, running->sequence_);
  EXPECT_EQ(0, running->flag_);
  EXPECT_TRUE(running->params_.empty());
  EXPECT_EQ("1", header(*running, "status"));
  EXPECT_EQ(kLogin, header(*running, "voservercode"));
  EXPECT_EQ("127.0.0.1", header(*running, "serverip"));
  EXPECT_EQ("6668", header(*running, "serverport"));

  struct Case {
    const char* name;
    const char* status;
  };
  const Case cases[] = {
      {"VoMadeUpServer", "0"},  // listed true, not one of the eleven
      {"VoGroupServer", "0"},   // listed false
      {"VoPushServer", "0"},    // not listed
      {"VoOrgServer", "2"},     // listed, but the service manager does not know it
      {"voLoginServer", "0"},   // names compare byte for byte
      {"", "0"},
  };
  for (const auto& c : cases) {
    auto r = rig().query(*api, c.name);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(c.status, header(*r, "status")) << c.name;
    EXPECT_EQ(c.name, header(*r, "voservercode"));
  }

  auto stop = rig().command(*api, kLogin, "0");
  ASSERT_TRUE(stop);
  EXPECT_EQ("2", header(*stop, "status"));
  auto stopped = rig().query(*api, kLogin);
  ASSERT_TRUE(stopped);
  EXPECT_EQ("2", header(*stopped, "status"));
  // Stopping a stopped service is a success too.
  auto again = rig().command(*api, kLogin, "0");
  ASSERT_TRUE(again);
  EXPECT_EQ("2", header(*again, "status"));
}

TEST_F(WatchdogTest, StartOrStopAnswersForEachKindOfRequest) {
  WatchdogOptions options;
  options.moreInstallState = "VoMadeUpServer=true\nVoOrgServer=true\n";
  START_RIG(options);
  auto api = rig().link("10", "{API-LINK}");
  const int pid = rig().pid(kLogin);

  // A status that is neither start nor stop: an empty status, nothing done.
  auto neither = rig().command(*api, kLogin, "2");
  ASSERT_TRUE(neither);
  EXPECT_EQ(0, neither->flag_);
  // An empty header does not travel: the receiver reads an empty status.
  EXPECT_EQ("", header(*neither, "status"));
  EXPECT_EQ(kLogin, header(*neither, "voservercode"));
  auto none = rig().command(*api, kLogin, "");
  ASSERT_TRUE(none);
  EXPECT_EQ("", header(*none, "status"));
  EXPECT_TRUE(rig().running(kLogin));
  EXPECT_EQ(pid, rig().pid(kLogin));

  auto unknown = rig().command(*api, "VoMadeUpServer", "1");
  ASSERT_TRUE(unknown);
  EXPECT_EQ("0", header(*unknown, "status"));
  auto notListed = rig().command(*api, "VoPushServer", "0");
  ASSERT_TRUE(notListed);
  EXPECT_EQ("0", header(*notListed, "status"));
  // Listed and known, but the service manager cannot start it.
  auto failed = rig().command(*api, "VoOrgServer", "1");
  ASSERT_TRUE(failed);
  EXPECT_EQ("2", header(*failed, "status"));
  // Running already: nothing to start.
  auto runs = rig().command(*api, kLogin, "1");
  ASSERT_TRUE(runs);
  EXPECT_EQ("1", header(*runs, "status"));
  EXPECT_EQ(pid, rig().pid(kLogin));
}

TEST_F(WatchdogTest, KeepAliveAndClientLoginAreAnsweredBeforeAnyLogin) {
  START_RIG(WatchdogOptions(), false);
  auto c = rig().connect();
  c->send(wextest::makeFrame(113, {}, {{"_ssid_", "T1"}, {"_userid_", "u1"}, {"_platform_", "2"}},
                             {}, nio::kCipherNone, 5));
  auto alive = c->read();
  ASSERT_TRUE(alive);
  EXPECT_EQ(113, alive->command_);
  EXPECT_EQ(5u, alive->sequence_);
  EXPECT_EQ(0, alive->flag_);
  EXPECT_EQ("T1", header(*alive, "_ssid_"));
  EXPECT_EQ("u1", header(*alive, "_userid_"));
  EXPECT_EQ("2", header(*alive, "_platform_"));
  c->send(wextest::makeFrame(113, {}, {{"_platform_", "web"}}, {}, nio::kCipherNone, 6));
  alive = c->read();
  ASSERT_TRUE(alive);
  EXPECT_EQ("0", header(*alive, "_platform_")) << "not a number";

  c->send(wextest::makeFrame(8, {"u1", "T1", "1", "pwd", "x", "0"}, {{"_ssid_", "T1"}}, {},
                             nio::kCipherNone, 7));
  auto few = c->read();
  ASSERT_TRUE(few);
  EXPECT_EQ(1, few->flag_);
  EXPECT_EQ(std::vector<std::string>{"220"}, few->params_);
  EXPECT_EQ("T1", header(*few, "_ssid_"));
  EXPECT_EQ("0", header(*few, "_platform_"));

  c->send(wextest::makeFrame(8, {"u1", "T1", "1", "pwd", "x", "0", "5.0"}, {}, {},
                             nio::kCipherNone, 8));
  auto login = c->read();
  ASSERT_TRUE(login);
  EXPECT_EQ(8, login->command_);
  EXPECT_EQ(8u, login->sequence_);
  EXPECT_EQ(0, login->flag_);
  EXPECT_EQ((std::vector<std::string>{"u1", "T1"}), login->params_);
  // ... and logs nobody in.
  auto refused = rig().query(*c, kLogin);
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"302"}, refused->params_);
}

TEST_F(WatchdogTest, TheLinkLoginAnswersWithThreeParametersAndSequenceZero) {
  START_RIG(WatchdogOptions(), false);
  auto c = rig().connect();
  c->send(wextest::makeFrame(16, {"ApiServer", "10", "{L}"}, {}, {}, nio::kCipherNone, 3));
  auto few = c->read();
  ASSERT_TRUE(few);
  EXPECT_EQ(16, few->command_);
  EXPECT_EQ(1, few->flag_);
  EXPECT_EQ(0u, few->sequence_);
  EXPECT_EQ(std::vector<std::string>{"220"}, few->params_);

  nio::ResponseBuffer login = wextest::makeEdgeLogin("ApiServer", "010", "{L}", kEdgeKey);
  login.sequence_ = 3;
  c->send(login);
  auto ok = c->read();
  ASSERT_TRUE(ok);
  EXPECT_EQ(16, ok->command_);
  EXPECT_EQ(0, ok->flag_);
  EXPECT_EQ(0u, ok->sequence_);
  EXPECT_EQ((std::vector<std::string>{"ApiServer", "10", "{L}"}), ok->params_);
  auto served = rig().query(*c, kLogin);
  ASSERT_TRUE(served);
  EXPECT_EQ(0, served->flag_) << "type 010 reads as 10";
}

}  // namespace
}  // namespace e2e
