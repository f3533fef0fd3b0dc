// The contact notices the organisation server keeps for a user who is away
// reach him through the real message server when he fetches his notices
// (600) at his next login: both servers share one data folder.
#include <gtest/gtest.h>

#include "OrgClientSupport.h"
#ifdef VOMESSAGESERVER_EXE
#include "MessageServerRig.h"
#endif

namespace {

using namespace orgrig;

#ifdef VOMESSAGESERVER_EXE

// Each step needs the receiver to be away: Alice invites before Bob has logged in, and Bob answers
// after Alice's connection is closed. What a later 600 brings must therefore have been kept for
// them.
TEST(OrgNoticeDelivery, AnInvitationAndItsReplyReachTheirOfflineUsersThroughTheMessageServer) {
  msge2e::MessageServerRig messages;
  messages.start();
  OrgRigOptions o;
  o.edgeKey = msge2e::kEdgeKey;
  o.realPorts = {{"5", messages.port}};
  o.orgSettings = {{"DataPath", messages.dataPath()}};
  OrgLoginRig rig(o);
  rig.addUser({"U1", "alice", "pw"});
  rig.addUser({"U2", "bob", "pw"});
  rig.start();
  // The test waits for three logged links at the message server before the first client logs in,
  // so a slow start does not show up as a lost notice.
  ASSERT_TRUE(wextest::waitUntil(
      [&] { return wextest::occurrences(messages.logText(), "(type 2) logged in its link") >= 3; }, Millis(15000)))
      << messages.logText();
  // The notices a 600 brings.
  const auto fetch = [&](FrameClient& c, uint32_t sequence) {
    c.send(frame(600, {}, {}, {}, sequence));
    std::vector<RequestPtr> notices;
    auto count = readCommand(c, 600);
    if (!count || count->flag_ != 0) return notices;
    // The answer to 600 gives the number of notices, and that many frames follow it. One that does
    // not come within ten seconds is left out, so the caller sees a shorter list.
    for (int i = 0; i < std::stoi(param(*count, 0)); ++i)
      if (auto n = c.read(Millis(10000))) notices.push_back(n);
    return notices;
  };

  auto alice = rig.loggedIn("alice", "pw");
  alice->send(frame(507, {"INV1", "U2", "bob"}, {{"desc", "hi"}}, {}, 5));
  auto invited = readCommand(*alice, 507);
  ASSERT_TRUE(invited);
  ASSERT_EQ(0, invited->flag_);
  // Closes Alice's connection, so that the reply finds her offline.
  alice.reset();

  auto bob = rig.loggedIn("bob", "pw");
  auto kept = fetch(*bob, 6);
  ASSERT_EQ(1u, kept.size());
  EXPECT_EQ(819, kept[0]->command_);
  EXPECT_EQ("NIVU", param(*kept[0], 0));
  EXPECT_EQ("INV1", param(*kept[0], 1));
  EXPECT_EQ("U1", param(*kept[0], 2));
  EXPECT_EQ("hi", header(*kept[0], "desc"));

  bob->send(frame(508, {"INV1", "U1", "alice"}, {{"replystatus", "0"}}, {}, 7));
  auto replied = readCommand(*bob, 508);
  ASSERT_TRUE(replied);
  ASSERT_EQ(0, replied->flag_);
  auto back = rig.loggedIn("alice", "pw");
  bool reply = false;
  // Other notices may wait beside the reply, so one match anywhere in the list is enough.
  for (const auto& n : fetch(*back, 8)) reply = reply || (n->command_ == 819 && param(*n, 0) == "NIVR");
  EXPECT_TRUE(reply) << "the reply waits for the inviter";
}

#else

// Keeps the same test name in a build without the message server, so it is reported as skipped and
// does not vanish.
TEST(OrgNoticeDelivery, AnInvitationAndItsReplyReachTheirOfflineUsersThroughTheMessageServer) {
  GTEST_SKIP() << "the message server is not built";
}

#endif

}  // namespace
