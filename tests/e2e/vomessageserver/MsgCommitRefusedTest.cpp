// A COMMIT the live database refuses, seen through the real message
// server: on a MariaDB of this test's own, switched to read-only just as
// one message's COMMIT reaches it (the relay in front runs the switch
// before it passes that COMMIT on), as it refuses a COMMIT that lost a
// deadlock or failed certification. That message is answered 501 and
// nothing of it stays; the tenant's messages before and after it are
// answered, kept and delivered, and no session of the server is ended.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "FlowRig.h"
#include "net/TcpRelay.h"

namespace msge2e {
namespace {

// The server's account: every right on the tests' databases, none past
// the read-only switch.
constexpr const char* kAccount = "msgplain";
constexpr const char* kPassword = "plain";

class MsgCommitRefusedTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    wextest::MariaDbFixture::preferOwnServer(false);
    const auto& db = wextest::MariaDbFixture::instance();
    for (const char* host : {"%", "localhost"}) {
      db.exec(std::string("CREATE USER IF NOT EXISTS '") + kAccount + "'@'" + host + "' IDENTIFIED BY '" + kPassword +
              "'");
      db.exec(std::string("GRANT ALL ON `wt\\_%`.* TO '") + kAccount + "'@'" + host + "'");
    }
    relay = new wextest::TcpRelay(db.host(), static_cast<uint16_t>(db.port()));
    FlowOptions o;
    o.loginServer = false;
    o.messages.systemIniOverrides = {{"DBServer", "127.0.0.1"},
                                     {"DBPort", std::to_string(relay->port())},
                                     {"DBUser", kAccount},
                                     {"DBPassword", kPassword}};
    startRig(std::move(o));
  }
  static void TearDownTestSuite() {
    readOnly(false);
    stopRig();
    delete relay;
  }

  static void readOnly(bool on) {
    wextest::MariaDbFixture::instance().exec(std::string("SET GLOBAL read_only = ") + (on ? "1" : "0"));
  }
  static std::set<std::string> sessions() {
    std::set<std::string> ids;
    for (const auto& row : wextest::MariaDbFixture::instance().query(
             std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") + kAccount + "'"))
      ids.insert(row.at(0));
    return ids;
  }
  static void send(KeepingClient& link, const std::string& msgId, uint32_t sequence) {
    link.send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgID", msgId}, {"MsgType", "0"}}),
                    "body " + msgId, sequence));
  }
  static RequestPtr replyTo(KeepingClient& link, uint32_t sequence) {
    return link.next(601, Millis(20000), [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  }
  static RequestPtr noticeOf(KeepingClient& link, const std::string& msgId, Millis limit = Millis(5000)) {
    return link.next(800, limit, [msgId](const nio::RequestBuffer& r) {
      return !r.params_.empty() && r.params_[0] == msgId &&
             TorvikServer::WexCommon::CompareNoCase(header(r, "_userid_"), "bob") == 0;
    });
  }
  static bool hasRow(const std::string& msgId) {
    return !rig->messages->tenant.query("SELECT GID FROM im_msg_" + FlowRig::thisMonth() + " WHERE GID = '" + msgId +
                                        "'")
                .empty();
  }
  // Sends each, one after the other: each answered as sent, kept and
  // delivered.
  static void expectStored(KeepingClient& link, const std::string& prefix, uint32_t sequence) {
    for (uint32_t i = 0; i < 3; ++i) {
      const std::string id = prefix + std::to_string(i);
      send(link, id, sequence + i);
      auto reply = replyTo(link, sequence + i);
      ASSERT_TRUE(reply) << id;
      EXPECT_EQ(0, reply->flag_) << id << " answered " << (reply->params_.empty() ? "" : reply->params_.back());
      EXPECT_TRUE(noticeOf(link, id)) << id << " delivered";
      EXPECT_TRUE(hasRow(id)) << id << " kept";
    }
  }

  inline static wextest::TcpRelay* relay = nullptr;
};

TEST_F(MsgCommitRefusedTest, ARefusedCommitFailsOnlyItsMessageAndEndsNoSession) {
  auto link = rig->loginLink();
  expectStored(*link, "BEFORE-", 1);
  const std::set<std::string> before = sessions();
  ASSERT_FALSE(before.empty());

  // The COMMIT of the connection that sent this message's rows.
  relay->beforeForward(std::string("\x03") + "COMMIT", "REFUSED-1", [] { readOnly(true); });
  send(*link, "REFUSED-1", 100);
  auto refused = replyTo(*link, 100);
  readOnly(false);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"501"}, refused->params_);
  EXPECT_TRUE(rig->messages->logged("refused a COMMIT")) << "the server refused the COMMIT itself";
  EXPECT_FALSE(hasRow("REFUSED-1"));
  EXPECT_FALSE(rig->anyFileOf("REFUSED-1")) << "its files are taken back";
  EXPECT_FALSE(noticeOf(*link, "REFUSED-1", Millis(300))) << "nor is it announced";

  // The tenant goes on at once: no breaker, no settle, and every session
  // the server's pools had is still there.
  expectStored(*link, "AFTER-", 200);
  const std::set<std::string> after = sessions();
  for (const std::string& id : before) EXPECT_TRUE(after.count(id)) << "session " << id << " was ended";
  EXPECT_EQ(std::string::npos, rig->messages->logText().find("unknown outcome"));
  EXPECT_EQ(std::string::npos, rig->messages->logText().find("out of reach"));

  // The id is free again: its resend is stored and delivered.
  send(*link, "REFUSED-1", 300);
  auto again = replyTo(*link, 300);
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_);
  EXPECT_TRUE(noticeOf(*link, "REFUSED-1"));
}

}  // namespace
}  // namespace msge2e
