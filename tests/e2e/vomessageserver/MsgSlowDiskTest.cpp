// A disk that stops keeping up (every flush held at the stage's test gate)
// through the real message server: once a message has waited for its files
// past StoreWaitSeconds, new sends are answered 501 at once, the messages
// held are answered 501 rather than stored late (none delivered, none of
// their files left), and once the disk answers again sends are stored.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "FlowRig.h"
#include "core/TempDir.h"

namespace msge2e {
namespace {

class MsgSlowDiskTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() {
    gate = new wextest::TempDir("flushgate");
    FlowOptions o;
    o.loginServer = false;
    o.messages.env = {"WEX_TEST_FLUSH_GATE=" + gatePath()};
    o.messages.extraSettings = {{"StoreWaitSeconds", "1"}};
    startRig(std::move(o));
  }
  static void TearDownTestSuite() {
    std::ofstream(gatePath()) << "open";
    stopRig();
    delete gate;
  }
  static std::string gatePath() { return gate->path() + "/open"; }

  static void send(KeepingClient& link, const std::string& msgId, uint32_t sequence) {
    link.send(frame(601, {"bob@T1", "Name bob"}, identity("alice", "1", {{"MsgID", msgId}, {"MsgType", "0"}}),
                    "body " + msgId, sequence));
  }
  static RequestPtr noticeTo(KeepingClient& link, const std::string& msgId, Millis limit) {
    return link.next(800, limit,
                     [msgId](const nio::RequestBuffer& r) { return !r.params_.empty() && r.params_[0] == msgId; });
  }

  // 501, whether the stage refused it at once (the send's parameters come
  // back before the code) or after it was held.
  static bool refused(const nio::RequestBuffer& reply) {
    return reply.flag_ != 0 && !reply.params_.empty() && reply.params_.back() == "501";
  }

  inline static wextest::TempDir* gate = nullptr;
};

TEST_F(MsgSlowDiskTest, SendsBeyondTheWaitLimitForTheDiskAreRefusedAtOnceAndNoneIsStoredLate) {
  auto link = rig->loginLink();
  send(*link, "DISK-HELD-000", 1);
  ASSERT_TRUE(rig->messages->logged("a flush waits at the test gate", Millis(10000)));
  // Sends go on until the first refusal: it comes once the held message
  // has waited past the limit, and comes at once (the flush is still held).
  std::vector<std::string> ids{"DISK-HELD-000"};
  RequestPtr refusal;
  uint32_t sequence = 1;
  for (int i = 1; i < 200 && !refusal; ++i) {
    // Of one width: no id is a part of another (the files are looked for by it).
    char id[32];
    std::snprintf(id, sizeof id, "DISK-HELD-%03d", i);
    ids.push_back(id);
    send(*link, id, ++sequence);
    refusal = link->next(601, Millis(100), [&](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  }
  ASSERT_TRUE(refusal) << "a send while the disk is behind is answered";
  EXPECT_TRUE(refused(*refusal));
  EXPECT_TRUE(rig->messages->logged("the disk does not keep up", Millis(1000)));

  std::ofstream(gatePath()) << "open";
  // Every send is answered; the first, held past the limit, is answered 501,
  // and whatever is answered 501 leaves nothing and is never delivered.
  std::map<uint32_t, RequestPtr> replies;
  replies[sequence] = refusal;
  for (uint32_t s = 1; s <= sequence; ++s) {
    if (replies.count(s)) continue;
    auto reply = link->next(601, Millis(15000), [s](const nio::RequestBuffer& r) { return r.sequence_ == s; });
    ASSERT_TRUE(reply) << "send " << s << " answered";
    replies[s] = reply;
  }
  EXPECT_TRUE(refused(*replies[1])) << "not stored late";
  for (uint32_t s = 1; s <= sequence; ++s) {
    const std::string& id = ids[s - 1];
    if (replies[s]->flag_ == 0) {
      EXPECT_TRUE(noticeTo(*link, id, Millis(10000))) << id << " answered as sent is delivered";
    } else {
      EXPECT_TRUE(refused(*replies[s])) << id;
      EXPECT_FALSE(rig->anyFileOf(id)) << id << " refused leaves no file";
    }
  }
  EXPECT_FALSE(noticeTo(*link, "DISK-HELD-000", Millis(300))) << "the message answered 501 is not delivered";

  // The disk answers again: the next send is stored and delivered.
  send(*link, "DISK-AGAIN", ++sequence);
  auto good = link->next(601, Millis(10000), [&](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  ASSERT_TRUE(good);
  EXPECT_EQ(0, good->flag_);
  EXPECT_TRUE(noticeTo(*link, "DISK-AGAIN", Millis(10000)));
}

}  // namespace
}  // namespace msge2e
