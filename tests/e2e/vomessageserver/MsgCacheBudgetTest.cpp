// A user who sends messages of megabytes to a user who is away: the message
// server's recent messages stay within their byte budget (MsgCacheBytes),
// seen in the process's resident size; a message the cache let go is read
// whole from its file; the rows take the texts cut to their columns.
#include <gtest/gtest.h>

#include "FlowRig.h"

namespace msge2e {
namespace {

constexpr long kBudget = 16L << 20;

// The next frame of the command; what comes before it (the notices) is let
// go, so the test does not hold their megabytes either.
RequestPtr nextOf(FrameClient& c, uint16_t command) {
  for (;;) {
    auto f = c.read(Millis(20000));
    if (!f || f->command_ == command) return f;
  }
}

TEST(MsgCacheBudgetTest, MegabyteSubjectsToAUserAwayStayWithinTheBudget) {
  FlowOptions o;
  o.loginServer = false;
  o.messages.extraSettings = {{"MsgCacheBytes", std::to_string(kBudget)}};
  FlowRig rig(o);
  ASSERT_NO_THROW(rig.start());
  auto link = rig.messages->link("2");
  const std::string subject(1 << 20, 's');
  // Three-byte characters, more of them than the content column holds.
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "\xE4\xB8\xAD";

  const long before = rig.messages->server->residentKb();
  std::string firstSendDate;
  for (int i = 0; i < 120; ++i) {
    link->send(frame(601, {"bob@T1", "Name bob"},
                     identity("ALICE", "1", {{"MsgType", "0"}, {"Subject", subject}, {"MsgID", "BIG-" + std::to_string(i)}}),
                     body, 100 + i));
    auto reply = nextOf(*link, 601);
    ASSERT_TRUE(reply) << i;
    ASSERT_EQ(0, reply->flag_) << i;
    if (i == 0) firstSendDate = reply->params_.at(1);
  }
  const long after = rig.messages->server->residentKb();
  // 120 MiB of subjects were sent; what stays is the budget and the
  // server's own working memory.
  EXPECT_LT(after - before, (kBudget + (32L << 20)) >> 10) << before << " KiB before, " << after << " KiB after";

  const std::string month = FlowRig::monthOf(firstSendDate);
  std::string summary;
  for (int i = 0; i < 32; ++i) summary += "\xE4\xB8\xAD";
  summary += "...";
  const auto rows = rig.messages->tenant.query("SELECT SUBJECT, CHAR_LENGTH(CONTENT), LENGTH(CONTENT) FROM im_msg_" +
                                               month + " WHERE GID LIKE 'BIG-%'");
  ASSERT_EQ(120u, rows.size());
  for (const auto& row : rows)
    ASSERT_EQ((std::vector<std::string>{summary, "2000", "6000"}), row) << "cut whole characters to the columns";

  // The first message left the cache long ago: its file answers, whole.
  const std::string folder =
      rig.messages->tenant.query("SELECT DATA_PATH FROM im_msg_" + month + " WHERE GID = 'BIG-0'").at(0).at(0);
  link->send(frame(602, {"BIG-0", "", firstSendDate}, identity("BOB", "1", {{"DataPath", folder}}), {}, 900));
  auto read = nextOf(*link, 602);
  ASSERT_TRUE(read);
  ASSERT_EQ(0, read->flag_) << (read->params_.empty() ? "" : read->params_[0]);
  EXPECT_EQ("ALICE", header(*read, "senderid")) << "the file's answer, not the cache's";
  EXPECT_EQ(subject, header(*read, "subject"));
  EXPECT_EQ(body, read->content_);
}

}  // namespace
}  // namespace msge2e
