// Favourite messages (610 add, 611 list, 612 delete) through a real login
// server, in the tenant's hs_user_collectmsg.
#include <gtest/gtest.h>

#include <thread>

#include "FlowRig.h"

namespace msge2e {
namespace {

class MsgFavouriteTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }

  static RequestPtr add(KeepingClient& c, const std::string& body, uint32_t sequence,
                        std::vector<std::string> params = {"BOB", "Name bob", "chat"}) {
    c.send(frame(610, params, {{"Content-Type", "text/plain"}}, body, sequence));
    return c.next(610);
  }
  static std::string count(const std::string& user) {
    return rig->messages->tenant.query("SELECT COUNT(*) FROM hs_user_collectmsg WHERE USER_ID = " + SqlQuoted(user))
        .at(0)
        .at(0);
  }
  // Favourites written straight into the table.
  static void fill(const std::string& user, int n, const std::string& content = "x") {
    for (int i = 0; i < n; ++i)
      rig->messages->tenant.exec("INSERT INTO hs_user_collectmsg (UCM_ID, USER_ID, UCM_CONTENT) VALUES (UUID(), " +
                                 SqlQuoted(user) + ", " + SqlQuoted(content) + ")");
  }
};

TEST_F(MsgFavouriteTest, SizesCountsAndParameters) {
  auto alice = rig->client("alice");
  auto ok = add(*alice, std::string(2048, 'a'), 1601);
  ASSERT_TRUE(ok);
  EXPECT_EQ(0, ok->flag_);
  EXPECT_EQ(1601u, ok->sequence_);
  ASSERT_EQ(2u, ok->params_.size());
  const auto row = rig->messages->tenant.query(
      "SELECT USER_ID, UCM_SENDERID, UCM_SENDERNAME, UCM_SOURCE, UCM_CONTENTTYPE, UCM_CREATEDATE, LENGTH(UCM_CONTENT) "
      "FROM hs_user_collectmsg WHERE UCM_ID = " + SqlQuoted(ok->params_[0]));
  ASSERT_EQ(1u, row.size());
  EXPECT_EQ((std::vector<std::string>{"ALICE", "BOB", "Name bob", "chat", "text/plain", ok->params_[1], "2048"}), row[0]);
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> params;
  } refused[] = {{"2,049 bytes", std::string(2049, 'a'), {"BOB", "Name bob", "chat"}},
                 {"two parameters", "x", {"BOB", "Name bob"}}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    auto answer = add(*alice, r.body, 1602, r.params);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::vector<std::string>{"201"}, answer->params_);
  }
  fill("ALICE", 98);
  ASSERT_EQ("99", count("ALICE"));
  auto hundredth = add(*alice, "one more", 1603);
  ASSERT_TRUE(hundredth);
  EXPECT_EQ(0, hundredth->flag_);
  auto over = add(*alice, "too many", 1604);
  ASSERT_TRUE(over);
  EXPECT_EQ(std::vector<std::string>{"720"}, over->params_);
  EXPECT_EQ("100", count("ALICE"));
}

// Two adds of one user at 99 favourites: one passes, never both.
TEST_F(MsgFavouriteTest, TwoAddsAtOnceCannotPassAHundred) {
  auto pc = rig->client("carol", "1");
  auto mob = rig->client("carol", "4");
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    rig->messages->tenant.exec("DELETE FROM hs_user_collectmsg WHERE USER_ID = 'CAROL'");
    fill("CAROL", 99);
    pc->send(frame(610, {"BOB", "Name bob", "chat"}, {}, "pc", 1700 + round));
    mob->send(frame(610, {"BOB", "Name bob", "chat"}, {}, "mob", 1800 + round));
    auto a = pc->next(610);
    auto b = mob->next(610);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_EQ(1, a->flag_ + b->flag_) << "one of the two is refused";
    EXPECT_EQ("100", count("CAROL"));
  }
}

TEST_F(MsgFavouriteTest, TheListAndDeletes) {
  auto bob = rig->client("bob");
  auto alice = rig->client("alice");
  bob->send(frame(611, {}, {}, {}, 1901));
  auto empty = bob->next(611);
  ASSERT_TRUE(empty);
  EXPECT_EQ("<body></body>", empty->content_);

  auto added = add(*bob, "a ]]> b <c>", 1902, {"AL\"ICE", "Name <alice>", "chat&more"});
  ASSERT_TRUE(added);
  bob->send(frame(611, {}, {}, {}, 1903));
  auto one = bob->next(611);
  ASSERT_TRUE(one);
  EXPECT_EQ("", header(*one, "datazip"));
  const std::string& list = one->content_;
  EXPECT_NE(std::string::npos, list.find(" s2=\"AL&quot;ICE\" s3=\"Name &lt;alice&gt;\""));
  EXPECT_NE(std::string::npos, list.find(" s6=\"chat&amp;more\">"));
  EXPECT_NE(std::string::npos, list.find("<d><![CDATA[a ]]]]><![CDATA[> b <c>]]></d>"));

  // Another user's id deletes nothing and is answered 0; the own one goes.
  alice->send(frame(612, {added->params_.at(0)}, {}, {}, 1904));
  auto foreign = alice->next(612);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(std::vector<std::string>{"0"}, foreign->params_);
  EXPECT_EQ("1", count("BOB"));
  alice->send(frame(612, {}, {}, {}, 1905));
  auto noId = alice->next(612);
  ASSERT_TRUE(noId);
  EXPECT_EQ(std::vector<std::string>{"201"}, noId->params_);
  bob->send(frame(612, {added->params_.at(0)}, {}, {}, 1906));
  ASSERT_TRUE(bob->next(612));
  EXPECT_EQ("0", count("BOB"));

  // Past 4,000 bytes the list travels compressed.
  fill("BOB", 10, std::string(500, 'z'));
  bob->send(frame(611, {}, {}, {}, 1907));
  auto long_ = bob->next(611);
  ASSERT_TRUE(long_);
  EXPECT_EQ("1", header(*long_, "datazip"));
  std::string plain;
  ASSERT_TRUE(TorvikServer::WexUtils::Utils::instance().UnCompress(long_->content_, plain));
  EXPECT_EQ(0u, plain.find("<body><m s1=\""));
  EXPECT_EQ(10u, TorvikServer::WexUtils::Utils::instance().splitString(plain, "<m ").size() - 1);
}

}  // namespace
}  // namespace msge2e
