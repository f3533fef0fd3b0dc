// Revoking a message (640) through a real login server: within the window
// from the send the server recorded, by its sender only; what goes (notice
// files, the message file, the cache record), the row marked revoked, and
// notice 820 to the sender's other platforms and every receiver.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "FlowRig.h"

namespace msge2e {
namespace {

class MsgRevokeTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }

  struct Sent {
    std::string id, sendDate, folder;
  };
  static Sent send(KeepingClient& from, KeepingClient& to, std::map<std::string, std::string> headers = {}) {
    headers.emplace("MsgType", "0");
    from.send(frame(601, {"bob@T1", "Name bob"}, headers, "take me back", 1000));
    auto reply = from.next(601);
    auto notice = to.next(800);
    if (!reply || !notice) return {};
    return {reply->params_.at(0), reply->params_.at(1), header(*notice, "datapath")};
  }
  static RequestPtr revoke(KeepingClient& c, const std::string& id, const std::string& sendDate,
                           const std::string& folder, uint32_t sequence) {
    c.send(frame(640, {}, {{"msgid", id}, {"senddate", sendDate}, {"datapath", folder}}, {}, sequence));
    return c.next(640);
  }
  static std::string status(const std::string& id, const std::string& sendDate) {
    const auto rows = rig->rowsOnceThere("SELECT MSGSTATUS FROM im_msg_" + FlowRig::monthOf(sendDate) +
                                         " WHERE GID = " + SqlQuoted(id));
    return rows.empty() ? "" : rows[0][0];
  }
};

TEST_F(MsgRevokeTest, WithinTheWindowEverythingGoesAndEverybodyIsTold) {
  auto alicePc = rig->client("alice", "1");
  auto aliceMob = rig->client("alice", "4");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "5");
  const Sent m = send(*aliceMob, *bobPc, {{"Attachments", "photo.jpg/2048/x/{FILE-GUID-1}/1"}});
  ASSERT_FALSE(m.id.empty());
  ASSERT_TRUE(bobMob->next(800));
  ASSERT_TRUE(alicePc->next(800));
  ASSERT_EQ("0", status(m.id, m.sendDate));
  for (const auto& [user, platform] : {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "pc"}})
    ASSERT_TRUE(rig->hasNotice(user, platform, m.id)) << user << " " << platform;
  ASSERT_TRUE(boost::filesystem::exists(rig->messagePath(m.folder, m.id)));

  auto reply = revoke(*aliceMob, m.id, m.sendDate, m.folder, 1001);
  ASSERT_TRUE(reply);
  EXPECT_EQ(1001u, reply->sequence_);
  ASSERT_EQ(2u, reply->params_.size());
  EXPECT_EQ("0", reply->params_[0]);
  EXPECT_EQ("{FILE-GUID-1}", header(*reply, "fguid"));
  // The sender's pc (revoked on mob) and both of the receiver's platforms.
  for (KeepingClient* c : {alicePc.get(), bobPc.get(), bobMob.get()}) {
    auto notice = c->next(820);
    ASSERT_TRUE(notice);
    ASSERT_EQ(3u, notice->params_.size());
    EXPECT_EQ("T1", notice->params_[0]);
    EXPECT_EQ("ALICE", notice->params_[1]);
    EXPECT_EQ(m.id, header(*notice, "msgid"));
    EXPECT_EQ("{FILE-GUID-1}", header(*notice, "fguid"));
    EXPECT_EQ("4", header(*notice, "platform"));
  }
  EXPECT_FALSE(aliceMob->next(820, Millis(300)));
  for (const auto& [user, platform] : {std::pair<const char*, const char*>{"bob", "pc"}, {"bob", "mob"}, {"alice", "pc"}})
    EXPECT_FALSE(rig->hasNotice(user, platform, m.id)) << user << " " << platform;
  EXPECT_FALSE(boost::filesystem::exists(rig->messagePath(m.folder, m.id)));
  EXPECT_TRUE(wextest::waitUntil([&] { return status(m.id, m.sendDate) == "1"; }, Millis(5000)));
  // Neither cache nor file answers a read any more.
  bobPc->send(frame(602, {m.id, "", m.sendDate}, {{"DataPath", m.folder}}, {}, 1002));
  auto read = bobPc->next(602);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::vector<std::string>{"600"}, read->params_);
}

TEST_F(MsgRevokeTest, RefusalsAndStatusesAsOneTable) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  auto carol = rig->client("carol");
  const Sent m = send(*alice, *bob);
  ASSERT_FALSE(m.id.empty());
  // A message of the tables alone whose recorded send is 301 seconds old,
  // however young the request says it is; its sender id in small letters.
  const int64_t now = TorvikServer::WexUtils::Utils::instance().DateTimeMsecs();
  const std::string month = FlowRig::monthOf(std::to_string(now));
  ASSERT_EQ("0", status(m.id, m.sendDate));
  for (const auto& [id, age] : {std::pair<const char*, int64_t>{"OLD-1", 301}, {"OLDISH-1", 200}}) {
    rig->messages->tenant.exec("INSERT INTO im_msg_" + month + " (GID, SEND_ID, SEND_DATE) VALUES ('" + id +
                               "', 'alice', " + std::to_string(now - age * 1000000) + ")");
    rig->messages->tenant.exec("INSERT INTO im_msg_rece_" + month + " (GID, MSGID, RECEIVEID) VALUES (UUID(), '" +
                               id + "', 'BOB')");
  }
  const std::string nowText = std::to_string(now);
  const struct {
    const char* name;
    KeepingClient* by;
    std::string id, sendDate, folder;
    bool error;
    std::string code;
  } cases[] = {
      {"by another user", carol.get(), m.id, m.sendDate, m.folder, false, "-1"},
      {"an unknown message", alice.get(), "NO-SUCH", m.sendDate, m.folder, true, "501"},
      {"sent 301 s ago by the server's clock", alice.get(), "OLD-1", nowText, "", true, "912"},
      {"an empty id", alice.get(), "", m.sendDate, m.folder, true, "201"},
      {"a send date that is no number", alice.get(), m.id, "yesterday", m.folder, true, "201"},
      {"another tenant's folder", alice.get(), m.id, m.sendDate, "T2/message/20240101", true, "201"},
      {"an id that is no plain name", alice.get(), "../x", m.sendDate, m.folder, true, "201"},
      {"the sender's id in other letters, 200 s ago", alice.get(), "OLDISH-1", nowText, "", false, "0"},
  };
  uint32_t sequence = 1100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = revoke(*c.by, c.id, c.sendDate, c.folder, ++sequence);
    ASSERT_TRUE(reply);
    EXPECT_EQ(c.error ? 1 : 0, reply->flag_);
    ASSERT_FALSE(reply->params_.empty());
    EXPECT_EQ(c.code, reply->params_[0]);
  }
  EXPECT_TRUE(rig->hasNotice("bob", "pc", m.id)) << "a refused revoke deletes nothing";
  EXPECT_EQ("0", status(m.id, m.sendDate));
  EXPECT_TRUE(wextest::waitUntil([&] { return status("OLDISH-1", nowText) == "1"; }, Millis(5000)));
}

// A notice that cannot be deleted costs the others nothing; a cached
// message that keeps no receivers (type "3") is found in the tables.
TEST_F(MsgRevokeTest, OneFailedDeletionAndAMessageOfTypeThree) {
  auto alice = rig->client("alice");
  auto bob = rig->client("bob");
  const Sent m = send(*alice, *bob, {{"MsgType", "3"}});
  ASSERT_FALSE(m.id.empty());
  ASSERT_EQ("0", status(m.id, m.sendDate));
  ASSERT_TRUE(rig->waitNotice("alice", "mob", m.id));
  // In place of bob's pc notice, a folder that holds a file: it cannot go.
  const std::string stuck = rig->noticePath("bob", "pc", m.id);
  boost::filesystem::remove(stuck);
  boost::filesystem::create_directories(stuck + "/inside");
  auto reply = revoke(*alice, m.id, m.sendDate, m.folder, 1201);
  ASSERT_TRUE(reply);
  EXPECT_EQ("0", reply->params_.at(0));
  EXPECT_FALSE(rig->hasNotice("bob", "mob", m.id));
  EXPECT_FALSE(rig->hasNotice("alice", "mob", m.id));
  EXPECT_TRUE(boost::filesystem::exists(stuck));
  EXPECT_TRUE(rig->messages->logged("MsgRevokeHandler::DeleteMsgNotify: DeleteFile_IM error"));
  EXPECT_TRUE(wextest::waitUntil([&] { return status(m.id, m.sendDate) == "1"; }, Millis(5000)));
}

// The window is a setting of the process (shortened here to 50 ms): a
// message older than that is refused, however young its request says it is.
TEST(MsgRevokeWindowTest, TheWindowCountsFromTheRecordedSend) {
  FlowOptions o;
  o.messages.env = {"WEX_TEST_REVOKE_WINDOW_MS=50"};
  FlowRig rig(o);
  ASSERT_NO_THROW(rig.start());
  auto alice = rig.client("alice");
  auto bob = rig.client("bob");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}}, "quick", 1301));
  auto reply = alice->next(601);
  ASSERT_TRUE(reply);
  const int64_t sentAt = std::stoll(reply->params_.at(1));
  auto& utils = TorvikServer::WexUtils::Utils::instance();
  ASSERT_TRUE(wextest::waitUntil([&] { return utils.DateTimeMsecs() - sentAt > 60000; }, Millis(2000)));
  alice->send(frame(640, {}, {{"msgid", reply->params_.at(0)}, {"senddate", std::to_string(utils.DateTimeMsecs())}},
                    {}, 1302));
  auto late = alice->next(640);
  ASSERT_TRUE(late);
  EXPECT_EQ(1, late->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, late->params_);
  EXPECT_TRUE(rig.messages->logged("MsgRevokeHandler::HandleMsgRevoke Over date"));
}

}  // namespace
}  // namespace msge2e
