// Notices from the backends delivered to clients by platform, and what
// cannot be delivered handed to the status server.
#include <algorithm>

#include "RigFixture.h"

namespace e2e {
namespace {

// Fixture for notices pushed from a fake backend of the rig through the login server. The tests
// look at two ends: what the logged-in client reads, and what the status server gets instead.
class NoticeTest : public RigTest {
 protected:
  // Takes the headers before the params, unlike frame(), as the headers decide the delivery and
  // the defaults "n1" and "NB" do for the rest. It returns void because the ASSERT macros need
  // that; a fatal failure ends this helper only, and the calling test runs on.
  void notice(FakePeer& from, uint16_t command, std::map<std::string, std::string> headers,
              std::vector<std::string> params = {"n1"}, std::string body = "NB") {
    // Logins first: a frame sent before the links are up would have none to travel on.
    ASSERT_TRUE(from.waitLogins(3));
    ASSERT_TRUE(from.send(0, frame(command, std::move(params), std::move(headers), std::move(body), 4711)));
  }
};

// The type is a sum of bits: 3 is 1 + 2. The session on platform 1 takes bit 1, so the copy for
// the status server carries 3 - 1 = 2.
TEST_F(NoticeTest, ResourceTypeBitsDeliverPerPlatformAndHandOffTheRest) {
  START_RIG();
  auto pc = rig().loggedIn("10010200", "T1", "1");
  notice(*rig().msg, 800,
         {{"_ssid_", "T1"}, {"_userid_", "10010200"}, {"_platform_", "1"},
          {"_resource_type_", "3"}, {"keep", "k"}});
  auto n = pc->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(800, n->command_);
  EXPECT_EQ(std::vector<std::string>{"n1"}, n->params_);
  EXPECT_EQ("NB", n->content_);
  EXPECT_EQ("k", header(*n, "keep"));
  // The client's copy loses the routing headers but keeps "keep"; the handed-off copy below still
  // has _userid_, which tells whom it is for.
  EXPECT_TRUE(internalHeaders(*n).empty());
  auto handed = rig().status->take(800);
  ASSERT_TRUE(handed);
  EXPECT_EQ("2", header(*handed->request, "_resource_type_")) << "only the mobile part is missing";
  EXPECT_EQ("10010200", header(*handed->request, "_userid_"));
  EXPECT_EQ("k", header(*handed->request, "keep"));
  EXPECT_EQ("NB", handed->request->content_);
}

// Nobody is logged in, so all bits of 7 are left over: 1 + 2 + 4 gives three frames.
TEST_F(NoticeTest, EveryMissingPlatformIsHandedOffOnItsOwn) {
  START_RIG();
  notice(*rig().group, 803,
         {{"_ssid_", "T1"}, {"_userid_", "10010201"}, {"_resource_type_", "7"}});
  ASSERT_TRUE(rig().status->waitCount(803, 3));
  std::vector<std::string> types;
  for (const auto& f : rig().status->frames(803)) types.push_back(header(*f.request, "_resource_type_"));
  // One frame per platform; they may travel on different links.
  std::sort(types.begin(), types.end());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "4"}), types);
}

// Type 3 also asks for bit 1, for which the test logs nobody in. That rest would go to the status
// server, as in the first test, were it not for _direct_trans_.
TEST_F(NoticeTest, DirectNoticesAreNotHandedOff) {
  START_RIG();
  auto mob = rig().loggedIn("10010202", "T1", "5");
  notice(*rig().msg, 800,
         {{"_ssid_", "T1"}, {"_userid_", "10010202"}, {"_resource_type_", "3"},
          {"_direct_trans_", "1"}});
  auto n = mob->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(800, n->command_);
  EXPECT_TRUE(quiet(*mob));
  EXPECT_EQ(0u, rig().status->count(800));
}

// A type of "0" counts as none, as does the absent header of the second notice: _platform_ alone
// then picks the session.
TEST_F(NoticeTest, WithoutResourceTypeThePlatformSessionGetsAllHeadersEnciphered) {
  START_RIG();  // TA: msgencrypt 1
  auto pc = rig().loggedIn("10010203", "TA", "1");
  notice(*rig().msg, 820,
         {{"_ssid_", "TA"}, {"_userid_", "10010203"}, {"_platform_", "1"},
          {"_resource_type_", "0"}});
  auto n = pc->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(820, n->command_);
  EXPECT_EQ(1, n->cipher_);
  EXPECT_EQ(std::vector<std::string>{"n1"}, n->params_);
  EXPECT_EQ("10010203", header(*n, "_userid_")) << "internal headers included";
  EXPECT_EQ("1", header(*n, "_platform_"));
  // Not connected on that platform: to the status server.
  notice(*rig().msg, 820, {{"_ssid_", "TA"}, {"_userid_", "10010203"}, {"_platform_", "4"}});
  EXPECT_TRUE(rig().status->waitCount(820, 1));
}

// The case differs in both directions: the user id is lower-case at login, the tenant id in the
// notice.
TEST_F(NoticeTest, UsersAreFoundWhateverTheCaseOfTheirIds) {
  START_RIG();
  auto pc = rig().loggedIn("1001abc", "T1", "1");
  notice(*rig().msg, 801,
         {{"_ssid_", "t1"}, {"_userid_", "1001ABC"}, {"_resource_type_", "1"}});
  auto n = pc->read();
  ASSERT_TRUE(n) << "keys built from user and tenant ids are compared upper-cased";
  EXPECT_EQ(801, n->command_);
}

TEST_F(NoticeTest, ExtendedNoticesForAbsentUsersAreDropped) {
  START_RIG();
  auto pc = rig().loggedIn("10010204", "T1", "1");
  // Sent ahead of the notice for the present user, so a copy that strayed to pc would be read
  // first and show 10010299.
  notice(*rig().msg, 831, {{"_ssid_", "T1"}, {"_userid_", "10010299"}, {"_platform_", "1"}});
  notice(*rig().msg, 831, {{"_ssid_", "T1"}, {"_userid_", "10010204"}, {"_platform_", "1"}});
  auto n = pc->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(831, n->command_);
  EXPECT_EQ("10010204", header(*n, "_userid_"));
  EXPECT_EQ(0u, rig().status->count(831));
}

TEST_F(NoticeTest, UserInformationGoesToTheStatusServerOnly) {
  START_RIG();
  auto pc = rig().loggedIn("10010205", "T1", "1");
  notice(*rig().org, 806, {{"_ssid_", "T1"}, {"_userid_", "10010205"}, {"_platform_", "1"}});
  // Taken before the silence of pc is checked, so the notice has been through the login server by
  // then.
  auto st = rig().status->take(806);
  ASSERT_TRUE(st);
  EXPECT_EQ(std::vector<std::string>{"n1"}, st->request->params_);
  EXPECT_TRUE(quiet(*pc));
}

TEST_F(NoticeTest, SignOffNoticeTakesTheNamedClassForAPerClassTenant) {
  START_RIG();  // T1: sflag 4
  auto pc = rig().loggedIn("10010206", "T1", "1");
  auto mob = rig().loggedIn("10010206", "T1", "4");
  notice(*rig().status, 810, {{"_ssid_", "T1"}, {"_userid_", "10010206"}, {"_platform_", "1"}}, {});
  auto n = pc->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(810, n->command_);
  // The notice came with empty params; the "1" is put in on the way, the class signed off.
  EXPECT_EQ(std::vector<std::string>{"1"}, n->params_);
  EXPECT_TRUE(quiet(*mob));
  EXPECT_TRUE(keepAliveIgnored(*pc, 1)) << "signed off";
  EXPECT_TRUE(keepAlive(*mob, 2));
}

// The notice names platform 1, yet the session on 4 is ended, and the param tells that session's
// own platform, not the named one.
TEST_F(NoticeTest, SignOffNoticeTakesEverySessionForAPerUserTenant) {
  START_RIG();  // T2: sflag 0
  auto mob = rig().loggedIn("10010207", "T2", "4");
  notice(*rig().status, 810, {{"_ssid_", "T2"}, {"_userid_", "10010207"}, {"_platform_", "1"}}, {});
  auto n = mob->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(810, n->command_);
  EXPECT_EQ(std::vector<std::string>{"4"}, n->params_);
}

TEST_F(NoticeTest, SignOffForAnUnknownUserIsAnswered302) {
  START_RIG();
  auto other = rig().loggedIn("10010208", "T1", "1");
  notice(*rig().status, 810, {{"_ssid_", "T1"}, {"_userid_", "10010299"}, {"_platform_", "1"}}, {});
  EXPECT_TRUE(quiet(*other));
  // The error returns under the same command, 810, told apart by flag 1 and the code as its only
  // param.
  auto err = rig().status->take(810);
  ASSERT_TRUE(err) << "the sending server hears that the user is unknown";
  EXPECT_EQ(1, err->request->flag_);
  EXPECT_EQ(std::vector<std::string>{"302"}, err->request->params_);
}

}  // namespace
}  // namespace e2e
