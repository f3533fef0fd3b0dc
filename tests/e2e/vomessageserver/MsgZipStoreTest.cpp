// The compressed store (IsZipMsgNte=1) end to end, through a real login
// server in front of the message server and the group server, which share
// one data folder: a one-to-one message and a group message for a user who
// is away are kept compressed, reach the user by the message server's 600
// at the next login (the group's 804 too), the message's content comes from
// its compressed file once the cache is gone (602), and the read mark (603)
// keeps the other platform's notice compressed.
#include <gtest/gtest.h>

#ifdef VOGROUPSERVER_EXE

#include <memory>

#include "SharedStoreRig.h"
#include "common/MsgCodec.h"

namespace msge2e {
namespace {

using TorvikServer::WexCommon::LooksCompressedStoredText;

TEST(MsgZipStoreTest, CompressedNoticesOfBothServersReachAnAbsentUser) {
  SharedStoreOptions o;
  o.messages.extraSettings = {{"IsZipMsgNte", "1"}};
  o.group.extraSettings = {{"IsZipMsgNte", "1"}};
  o.users = {"alice", "bob"};
  std::unique_ptr<SharedStoreRig> shared;
  try {
    shared = std::make_unique<SharedStoreRig>(o);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  MessageServerRig& messages = shared->messages;
  shared->addGroup("G1", {"alice", "bob"});
  e2e::LoginFront& front = *shared->front;

  auto alice = front.client("alice", kTenant, "1");
  alice->send(frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", "ZIP-1"}}, "zipped one", 1));
  auto sent = alice->next(601);
  ASSERT_TRUE(sent);
  ASSERT_EQ(0, sent->flag_);
  const std::string sendDate = sent->params_.at(1);
  alice->send(frame(419, {"G1"}, {{"MsgType", "0"}, {"MsgID", "GZIP-1"}}, "zipped for all", 2));
  auto grouped = alice->next(419);
  ASSERT_TRUE(grouped);
  ASSERT_EQ(0, grouped->flag_);
  const auto noticeFile = [&](const char* platform, const std::string& id) {
    return wextest::readFile(TorvikServer::WexCommon::NoticeFolder(messages.dataPath(), kTenant, "bob", platform) +
                             "/" + id + ".nte");
  };
  for (const char* id : {"ZIP-1", "GZIP-1"})
    for (const char* platform : {"pc", "mob"})
      EXPECT_TRUE(LooksCompressedStoredText(noticeFile(platform, id))) << id << " " << platform;

  // Nothing of the message stays in the message server's memory.
  messages.restart();
  auto bob = front.client("bob", kTenant, "1");
  RequestPtr count;
  ASSERT_TRUE(wextest::waitUntil([&] {
    bob->send(frame(600, {}, {}, {}, 3));
    count = bob->next(600, Millis(2000));
    return count && count->flag_ == 0;
  }, Millis(20000)));
  ASSERT_EQ(std::vector<std::string>{"2"}, count->params_);
  std::map<uint16_t, RequestPtr> fetched;
  for (int i = 0; i < 2; ++i) {
    auto n = bob->read(Millis(5000));
    ASSERT_TRUE(n);
    fetched[n->command_] = n;
  }
  ASSERT_TRUE(fetched.count(800));
  ASSERT_TRUE(fetched.count(804));
  EXPECT_EQ("ZIP-1", fetched[800]->params_.at(0));
  EXPECT_EQ("GZIP-1", fetched[804]->params_.at(2));
  EXPECT_EQ("G1", fetched[804]->params_.at(0));

  bob->send(frame(602, {"ZIP-1", "", sendDate}, {{"DataPath", header(*fetched[800], "datapath")}}, {}, 4));
  auto read = bob->next(602);
  ASSERT_TRUE(read);
  EXPECT_EQ(0, read->flag_);
  EXPECT_EQ("zipped one", read->content_) << "from the compressed file";

  bob->send(frame(603, {"ZIP-1", "", sendDate}, {}, {}, 5));
  ASSERT_TRUE(bob->next(603));
  ASSERT_TRUE(wextest::waitUntil([&] {
    std::string plain;
    return TorvikServer::WexCommon::InflateStoredText(noticeFile("mob", "ZIP-1"), plain) &&
           plain.find("isreaded: 1") != std::string::npos;
  }, Millis(5000))) << "the mob copy marked read, still compressed";
  EXPECT_TRUE(LooksCompressedStoredText(noticeFile("pc", "GZIP-1")));
}

}  // namespace
}  // namespace msge2e

#endif
