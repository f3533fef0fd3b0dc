// Instructions between clients of a real login server that are not stored
// messages: the audio signal (129 to 830), the audio/video invitation (607
// to 822) and its answer (608 to 823 and 824), the command message (609 to
// 825), the last three kept as pending notices for the platforms they go
// to before they are answered.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

#include "FlowRig.h"

namespace msge2e {
namespace {

class MsgSignalTest : public FlowSuite {
 protected:
  static void SetUpTestSuite() { startRig(); }
  static void TearDownTestSuite() { stopRig(); }
};

TEST_F(MsgSignalTest, AnAudioSignalReachesItsTarget) {
  auto alice = rig->client("alice");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "5");
  alice->send(frame(129, {}, {{"user", "bob"}, {"ssid", "T1"}, {"platform", "1"}}, "sdp offer", 1301));
  auto echo = alice->next(129);
  ASSERT_TRUE(echo);
  EXPECT_EQ(1301u, echo->sequence_);
  EXPECT_EQ(0, echo->flag_);
  for (KeepingClient* c : {bobPc.get(), bobMob.get()}) {
    auto signal = c->next(830);
    ASSERT_TRUE(signal);
    EXPECT_EQ("ALICE", header(*signal, "user"));
    EXPECT_EQ("T1", header(*signal, "ssid"));
    EXPECT_EQ("1", header(*signal, "platform"));
    EXPECT_EQ("sdp offer", signal->content_);
  }
  const struct {
    const char* name;
    std::map<std::string, std::string> headers;
  } refused[] = {{"no tenant", {{"user", "bob"}}},
                 {"a tenant the server does not hold", {{"user", "bob"}, {"ssid", "T9"}}},
                 {"a target that is no plain name", {{"user", "../bob"}, {"ssid", "T1"}}}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    alice->send(frame(129, {}, r.headers, "x", 1302));
    auto answer = alice->next(129);
    ASSERT_TRUE(answer);
    EXPECT_EQ(std::vector<std::string>{"201"}, answer->params_);
  }
  EXPECT_FALSE(bobPc->next(830, Millis(300)));
}

TEST_F(MsgSignalTest, AnInvitationAndItsAnswers) {
  auto alicePc = rig->client("alice", "1");
  auto aliceMob = rig->client("alice", "4");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "5");
  alicePc->send(frame(607, {"AudioReq", "room-1", "T1", "bob"}, {{"Subject", "call"}}, "offer", 1401));
  auto reply = alicePc->next(607);
  ASSERT_TRUE(reply);
  ASSERT_EQ(3u, reply->params_.size());
  EXPECT_EQ("AudioReq", reply->params_[0]);
  EXPECT_EQ("room-1", reply->params_[1]);
  const std::string sendTime = reply->params_[2];
  std::string ack;
  for (KeepingClient* c : {bobPc.get(), bobMob.get()}) {
    auto invite = c->next(822);
    ASSERT_TRUE(invite);
    EXPECT_EQ((std::vector<std::string>{"AudioReq", "room-1", "T1", "ALICE", "Name alice", "1", sendTime}),
              invite->params_);
    EXPECT_EQ("offer", invite->content_);
    ack = header(*invite, "ack");
  }
  EXPECT_TRUE(rig->hasNotice("bob", "pc", ack));
  EXPECT_TRUE(rig->hasNotice("bob", "mob", ack));

  // The answer goes to the platform the inviter named (parameter 4), and
  // to the answering user's other platforms (bob answers on mob: his pc).
  const struct {
    const char* device;
    bool pc, mob;
  } answers[] = {{"6", true, true}, {"4", false, true}, {"9", true, false}};
  uint32_t sequence = 1410;
  for (const auto& a : answers) {
    SCOPED_TRACE(a.device);
    bobMob->send(frame(608, {"AudioAns", "room-1", "T1", "alice", a.device, "accept"}, {{"Reason", "busy"}}, {},
                       ++sequence));
    auto answered = bobMob->next(608);
    ASSERT_TRUE(answered);
    std::string answerAck;
    for (KeepingClient* c : {alicePc.get(), aliceMob.get()}) {
      const bool wanted = c == alicePc.get() ? a.pc : a.mob;
      auto notice = c->next(823, Millis(wanted ? 5000 : 300));
      ASSERT_EQ(wanted, notice != nullptr);
      if (!notice) continue;
      EXPECT_EQ("accept", notice->params_.at(7));
      EXPECT_EQ("busy", header(*notice, "reason"));
      answerAck = header(*notice, "ack");
    }
    EXPECT_EQ(a.pc, rig->hasNotice("alice", "pc", answerAck));
    EXPECT_EQ(a.mob, rig->hasNotice("alice", "mob", answerAck));
    auto self = bobPc->next(824);
    ASSERT_TRUE(self);
    EXPECT_EQ((std::vector<std::string>{"AudioAns", "room-1", "5", answered->params_.at(2), "accept"}), self->params_);
    EXPECT_EQ(answerAck, header(*self, "ack"));
    EXPECT_FALSE(bobMob->next(824, Millis(200)));
    EXPECT_TRUE(rig->hasNotice("bob", "pc", answerAck)) << "kept for the answering user";
    EXPECT_FALSE(rig->hasNotice("bob", "mob", answerAck));
  }
  alicePc->send(frame(607, {"AudioReq", "room-2", "T9", "bob"}, {}, {}, 1420));
  auto refused = alicePc->next(607);
  ASSERT_TRUE(refused);
  EXPECT_EQ(std::vector<std::string>{"201"}, refused->params_);
}

TEST_F(MsgSignalTest, ACommandMessageToItsReceiversAndItsOfflineCopies) {
  auto alicePc = rig->client("alice", "1");
  auto aliceMob = rig->client("alice", "4");
  auto bobPc = rig->client("bob", "1");
  auto bobMob = rig->client("bob", "5");
  // carol is away; "0" is both platforms, alice to herself from pc keeps mob.
  alicePc->send(frame(609, {"MeetReq", "ACK-609", "T1;T1;T1", "bob;carol;alice", "Name bob;Name carol;Name alice"},
                      {{"DeviceType", "0;2;3"}, {"Subject", "meet"}}, "room", 1501));
  auto reply = alicePc->next(609);
  ASSERT_TRUE(reply);
  ASSERT_EQ(3u, reply->params_.size());
  EXPECT_EQ("ACK-609", reply->params_[1]);
  for (KeepingClient* c : {bobPc.get(), bobMob.get(), aliceMob.get()}) {
    auto cmd = c->next(825);
    ASSERT_TRUE(cmd);
    EXPECT_EQ((std::vector<std::string>{"MeetReq", "ACK-609", "T1", "ALICE", "Name alice", "1", reply->params_[2]}),
              cmd->params_);
    EXPECT_EQ("bob;Name bob@T1|carol;Name carol@T1|alice;Name alice@T1", header(*cmd, "receive-users"));
    EXPECT_EQ("ACK-609", header(*cmd, "ack"));
    EXPECT_EQ("room", cmd->content_);
  }
  EXPECT_FALSE(alicePc->next(825, Millis(300)));
  EXPECT_TRUE(rig->hasNotice("bob", "pc", "ACK-609"));
  EXPECT_TRUE(rig->hasNotice("bob", "mob", "ACK-609"));
  EXPECT_TRUE(rig->hasNotice("carol", "mob", "ACK-609"));
  EXPECT_FALSE(rig->hasNotice("carol", "pc", "ACK-609"));
  EXPECT_TRUE(rig->hasNotice("alice", "mob", "ACK-609"));
  EXPECT_FALSE(rig->hasNotice("alice", "pc", "ACK-609"));

  auto carol = rig->client("carol", "4");
  carol->send(frame(600, {}, {}, {}, 1502));
  auto count = carol->next(600);
  ASSERT_TRUE(count);
  EXPECT_EQ(std::vector<std::string>{"1"}, count->params_);
  auto copy = carol->next(825);
  ASSERT_TRUE(copy);
  EXPECT_EQ("ACK-609", copy->params_.at(1));
  EXPECT_EQ("room", copy->content_);

  for (const auto& params : {std::vector<std::string>{"Cmd", "A2", "T1;T1", "bob", "Name bob"},
                             std::vector<std::string>{"Cmd", "A3", "T9", "bob", "Name bob"}}) {
    alicePc->send(frame(609, params, {{"DeviceType", "0"}}, {}, 1503));
    auto r = alicePc->next(609);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::vector<std::string>{"201"}, r->params_);
  }
}

// A notice that cannot be kept (a file stands where the receiver's notice
// folder belongs) refuses the command: 501, nothing kept for anybody,
// nothing sent. Once the folder can be made, the answer finds the notices
// kept already.
TEST_F(MsgSignalTest, ACommandWhoseNoticeCannotBeKeptIsRefused) {
  auto alice = rig->client("alice", "1");
  auto carol = rig->client("carol", "1");
  const std::string folder = boost::filesystem::path(rig->noticePath("bob", "mob", "x")).parent_path().string();
  boost::filesystem::create_directories(boost::filesystem::path(folder).parent_path());
  std::ofstream(folder) << "in the way";
  const std::vector<Instruction> cases = {
      {607, {"AudioReq", "room-2", "T1", "bob"}, {}},
      {608, {"AudioAccept", "room-2", "T1", "bob", "5", "ok"}, {}},
      {609, {"Cmd", "CMD-9", "T1;T1", "carol;bob", "Carol;Bob"}, {{"DeviceType", "3;3"}}},
  };
  uint32_t sequence = 1500;
  ASSERT_NO_FATAL_FAILURE(sendEach(*alice, cases, sequence, [](const auto& answer) {
    EXPECT_EQ(1, answer.flag_);
    EXPECT_EQ(std::vector<std::string>{"501"}, answer.params_);
  }));
  EXPECT_FALSE(carol->next(825, Millis(300))) << "nothing sent";
  EXPECT_FALSE(rig->hasNotice("carol", "pc", "CMD-9")) << "nothing kept";
  EXPECT_FALSE(rig->hasNotice("bob", "pc", "CMD-9"));

  boost::filesystem::remove(folder);
  alice->send(frame(609, cases[2].params, cases[2].headers, "x", ++sequence));
  auto answer = alice->next(609);
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  for (const char* user : {"carol", "bob"})
    for (const char* platform : {"pc", "mob"}) EXPECT_TRUE(rig->hasNotice(user, platform, "CMD-9")) << user << platform;
  EXPECT_TRUE(carol->next(825));
}

}  // namespace
}  // namespace msge2e
