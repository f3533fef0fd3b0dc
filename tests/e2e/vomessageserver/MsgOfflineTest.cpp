// Offline delivery through a real login server: notices kept for a user
// who was away are fetched with 600 at the next login, oldest first, one
// platform acknowledges its own copies (604), and a read on one platform
// marks the other platform's copy.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <ctime>
#include <fstream>

#include "FlowRig.h"

namespace msge2e {
namespace {

class MsgOfflineTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }

  // The count and the notices a 600 brings (the count null when none came).
  static RequestPtr fetch(KeepingClient& c, uint32_t sequence, std::vector<RequestPtr>& notices) {
    c.send(frame(600, {}, {}, {}, sequence));
    auto count = c.next(600);
    if (!count || count->flag_ != 0 || count->params_.size() != 1) return count;
    for (int i = 0; i < std::stoi(count->params_[0]); ++i) {
      auto n = c.read();
      if (!n) break;
      notices.push_back(n);
    }
    return count;
  }

  static void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static void setWritten(const std::string& path, int secondsAgo) {
    boost::filesystem::last_write_time(path, std::time(nullptr) - secondsAgo);
  }
};

TEST_F(MsgOfflineTest, ThreeMessagesWaitForTheNextLoginAndComeOldestFirst) {
  auto alice = rig->client("alice");
  std::vector<std::string> ids, sendDates;
  for (int i = 1; i <= 3; ++i) {
    alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "OFF-" + std::to_string(i)}},
                      "offline " + std::to_string(i), 700 + i));
    auto reply = alice->next(601);
    ASSERT_TRUE(reply);
    ASSERT_EQ(0, reply->flag_);
    ids.push_back(reply->params_.at(0));
    sendDates.push_back(reply->params_.at(1));
  }
  for (const auto& id : ids)
    for (const char* platform : {"pc", "mob"}) ASSERT_TRUE(rig->waitNotice("bob", platform, id)) << id;
  // Written in another order than sent: the files' times decide.
  const int ago[] = {10, 30, 20};
  for (int i = 0; i < 3; ++i)
    for (const char* platform : {"pc", "mob"}) setWritten(rig->noticePath("bob", platform, ids[i]), ago[i]);
  // What delivery does not take: another extension, a folder, a broken file.
  const std::string pcFolder = boost::filesystem::path(rig->noticePath("bob", "pc", "x")).parent_path().string();
  writeFile(pcFolder + "/b.NTE", "800 x\nmsgid: b\n\n");
  boost::filesystem::create_directories(pcFolder + "/d.nte");
  writeFile(pcFolder + "/broken.nte", "800 x\nmsgid: broken\n");

  auto bobPc = rig->client("bob", "1");
  std::vector<RequestPtr> notices;
  auto count = fetch(*bobPc, 801, notices);
  ASSERT_TRUE(count);
  EXPECT_EQ(801u, count->sequence_);
  EXPECT_EQ(std::vector<std::string>{"3"}, count->params_) << "the count is of the notices that follow";
  ASSERT_EQ(3u, notices.size());
  EXPECT_EQ(ids[1], notices[0]->params_.at(0));
  EXPECT_EQ(ids[2], notices[1]->params_.at(0));
  EXPECT_EQ(ids[0], notices[2]->params_.at(0));
  EXPECT_EQ((std::vector<std::string>{ids[1], "ALICE", "T1", "Name alice", sendDates[1]}), notices[0]->params_);
  EXPECT_EQ(ids[1], header(*notices[0], "ack"));

  // A mob client acknowledges its own copy only.
  auto bobMob = rig->client("bob", "5");
  bobMob->send(frame(604, {ids[0]}, {}, {}, 802));
  EXPECT_TRUE(rig->waitNotice("bob", "mob", ids[0], false));
  EXPECT_TRUE(rig->hasNotice("bob", "pc", ids[0]));

  // Read on pc: the mob copy is marked, and the next fetch there shows it.
  bobPc->send(frame(603, {ids[1], "", sendDates[1]}, {{"SenderID", "ALICE"}, {"Subject", "s"}}, {}, 803));
  auto read = bobPc->next(603);
  ASSERT_TRUE(read);
  EXPECT_EQ((std::vector<std::string>{ids[1], "OK"}), read->params_);
  // The mark comes after the answer (and after the 811 it files).
  EXPECT_TRUE(wextest::waitUntil(
      [&] { return rig->noticeText("bob", "mob", ids[1]).find("isreaded: 1\n") != std::string::npos; },
      Millis(5000)));
  EXPECT_EQ(std::string::npos, rig->noticeText("bob", "pc", ids[1]).find("isreaded"));
  notices.clear();
  count = fetch(*bobMob, 804, notices);
  ASSERT_TRUE(count);
  // The two messages still pending there, and the read itself (811).
  ASSERT_EQ(std::vector<std::string>{"3"}, count->params_);
  // The mark rewrote its file, which is now among the youngest.
  ASSERT_EQ(3u, notices.size());
  EXPECT_EQ(ids[2], notices[0]->params_.at(0));
  EXPECT_EQ("", header(*notices[0], "isreaded"));
  std::map<uint16_t, RequestPtr> young = {{notices[1]->command_, notices[1]}, {notices[2]->command_, notices[2]}};
  ASSERT_EQ(2u, young.size());
  EXPECT_EQ(ids[1], young[800]->params_.at(0));
  EXPECT_EQ("1", header(*young[800], "isreaded"));
  EXPECT_EQ((std::vector<std::string>{ids[1], "1", "ALICE"}), young[811]->params_);

  auto bobWeb = rig->client("bob", "6");
  notices.clear();
  count = fetch(*bobWeb, 805, notices);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::vector<std::string>{"0"}, count->params_) << "web clients keep no notices";
}

TEST_F(MsgOfflineTest, AcknowledgementsOfNamesThatAreNotPlainAreRefused) {
  auto link = rig->loginLink();
  for (const std::string name : {"", "..", "a/b", "a\\b"}) {
    SCOPED_TRACE(name);
    link->send(frame(604, {name}, identity("bob"), {}, 810));
    auto answer = link->next(604);
    ASSERT_TRUE(answer);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{"201"}, answer->params_);
  }
  link->send(frame(604, {"NO-SUCH"}, identity("bob"), {}, 811));
  auto answer = link->next(604);
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_EQ(std::vector<std::string>{"NO-SUCH"}, answer->params_);
}

}  // namespace
}  // namespace msge2e
