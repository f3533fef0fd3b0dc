// The message server as the real organisation server lists it: the real
// login server learns of it from the organisation server's server list,
// opens its three links, and forwards what a client who logged in against
// the organisation server sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FlowRig.h"
#include "MessageServerRig.h"
#include "rig/OrgLoginRig.h"

namespace msge2e {
namespace {

using wextest::occurrences;

TEST(MsgRealOrg, ListedByTheOrganisationServerAndReachedThroughTheLoginServer) {
  MsgRigOptions m;
  m.extraSettings = {{"LogLevel", "3"}};
  MessageServerRig messages(m);
  messages.start();

  orgrig::OrgRigOptions o;
  o.edgeKey = kEdgeKey;
  o.realPorts = {{"5", messages.port}};
  orgrig::OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "secret"});
  rig.start();

  const std::string linked = "(type 2) logged in its link";
  ASSERT_TRUE(wextest::waitUntil([&] { return occurrences(messages.logText(), linked) >= 3; }, Millis(15000)))
      << messages.logText();

  auto client = rig.loggedIn("alice", "secret");
  client->send(frame(601, {"bob@T1"}, {}, {}, 77));
  RequestPtr answer = client->read(Millis(10000));
  ASSERT_TRUE(answer) << messages.logText();
  EXPECT_EQ(601, answer->command_);
  EXPECT_EQ(77u, answer->sequence_);
  EXPECT_EQ((std::vector<std::string>{"220"}), answer->params_);
  EXPECT_TRUE(messages.logged("MsgSendHandler: MSG_RQ_PARAMS_NUM is error!")) << "answered by the message server";
}

// The mass send's receivers come from the real organisation server (257 on
// the message server's own link to it), which expands a department of its
// directory: every receiver is told live and has its notice files and its
// receipt, the message its file and row.
TEST(MsgRealOrg, AMassMessageGoesToTheReceiversTheOrganisationServerNames) {
  FlowOptions o;
  o.moreUsers = {"dave"};
  FlowRig rig(o);
  ASSERT_NO_THROW(rig.start());
  rig.messages->restartLinkedToOrganisation(rig.front->org->orgPort);
  auto alice = rig.client("alice");
  auto bob = rig.client("bob");
  auto carol = rig.client("carol", "5");
  // Until the link to the organisation server is up, the send is answered
  // 929 and nothing is kept.
  RequestPtr reply;
  uint32_t sequence = 10;
  ASSERT_TRUE(wextest::waitUntil([&] {
    alice->send(frame(605, {"bob;carol;nobody"}, {{"MsgType", "0"}, {"Subject", "to some"}}, "one for some", ++sequence));
    reply = alice->next(605);
    return reply && reply->flag_ == 0;
  }, Millis(15000))) << (reply && !reply->params_.empty() ? reply->params_[0] : "no answer");
  const std::string id = reply->params_.at(0), sendDate = reply->params_.at(1);
  for (KeepingClient* c : {bob.get(), carol.get()}) {
    auto notice = c->next(800);
    ASSERT_TRUE(notice);
    EXPECT_EQ(id, notice->params_.at(0));
    EXPECT_EQ("to some", header(*notice, "subject"));
  }
  auto dave = rig.client("dave");
  EXPECT_FALSE(dave->next(800, Millis(300))) << "not named";
  for (const char* user : {"bob", "carol"})
    for (const char* platform : {"pc", "mob"}) EXPECT_TRUE(rig.hasNotice(user, platform, id)) << user << platform;
  EXPECT_FALSE(rig.hasNotice("nobody", "pc", id)) << "the directory has no such user";
  const std::string month = FlowRig::monthOf(sendDate);
  EXPECT_EQ((std::vector<std::vector<std::string>>{{"BOB"}, {"CAROL"}}),
            rig.messages->tenant.query("SELECT UPPER(RECEIVEID) FROM im_msg_rece_" + month + " WHERE MSGID = " +
                                       SqlQuoted(id) + " ORDER BY 1"));
  const auto rows = rig.messages->tenant.query("SELECT SEND_ID, IS_SAVETODB, DATA_PATH FROM im_msg_" + month +
                                               " WHERE GID = " + SqlQuoted(id));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("1", rows[0][1]);
  const std::string file = wextest::readFile(rig.messagePath(rows[0][2], id));
  EXPECT_NE(std::string::npos, file.find("one for some"));
  EXPECT_NE(std::string::npos, file.find("bob;")) << file;
  EXPECT_EQ(0u, rig.messages->org->count(257)) << "the fake organisation server was not asked";
}

}  // namespace
}  // namespace msge2e
