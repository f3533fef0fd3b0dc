// Client commands forwarded by server type and the backends' replies relayed.
#include <chrono>
#include <set>

#include "RigFixture.h"

namespace e2e {
namespace {

class ForwardingTest : public RigTest {};

struct Route {
  uint16_t command;
  FakePeer* LoginServerRig::*peer;
  bool username;  // _username_ added
  bool body;      // body forwarded
};

TEST_F(ForwardingTest, CommandsGoToTheirServerTypeAndRepliesComeBack) {
  START_RIG();
  const std::vector<Route> routes = {
      {12, nullptr, false, true},  {201, nullptr, false, true}, {129, nullptr, true, true},
      {405, nullptr, true, true},  {902, nullptr, false, false}, {121, nullptr, false, true},
      {500, nullptr, false, true}, {448, nullptr, true, true},  {612, nullptr, true, true}};
  auto peerOf = [&](uint16_t cmd) -> FakePeer& {
    if (cmd == 12 || cmd == 121) return *rig().status;
    if (cmd == 201 || cmd == 500) return *rig().org;
    if (cmd == 129 || cmd == 612) return *rig().msg;
    if (cmd == 405 || cmd == 448) return *rig().group;
    return *rig().push;
  };
  auto c = rig().loggedIn("10010100", "T1", "1");
  uint32_t seq = 1000;
  for (const auto& route : routes) {
    SCOPED_TRACE(route.command);
    FakePeer& peer = peerOf(route.command);
    c->send(frame(route.command, {"p1", "p2"},
                  {{"groupid", "G1"}, {"_userid_", "forged"}, {"_x_", "y"}}, "BODY", ++seq));
    auto got = peer.take(route.command);
    ASSERT_TRUE(got);
    const auto& r = *got->request;
    EXPECT_EQ((std::vector<std::string>{"p1", "p2"}), r.params_);
    EXPECT_EQ("G1", header(r, "groupid"));
    EXPECT_EQ("10010100", header(r, "_userid_")) << "the server's own, never the client's";
    EXPECT_EQ("T1", header(r, "_ssid_"));
    EXPECT_EQ("1", header(r, "_platform_"));
    EXPECT_FALSE(hasHeader(r, "_x_"));
    EXPECT_EQ(route.username ? displayName("10010100") : "", header(r, "_username_"));
    EXPECT_EQ(route.body ? "BODY" : "", r.content_);
    EXPECT_EQ(0, r.cipher_);

    peer.reply(*got, {"r1", "501"}, {{"_internal_", "i"}, {"visible", "v"}}, {}, 1);
    auto back = c->read();
    ASSERT_TRUE(back);
    EXPECT_EQ(route.command, back->command_);
    EXPECT_EQ(seq, back->sequence_);
    EXPECT_EQ(1, back->flag_) << "an error reply stays an error reply";
    EXPECT_EQ((std::vector<std::string>{"r1", "501"}), back->params_);
    EXPECT_EQ("v", header(*back, "visible"));
    EXPECT_TRUE(internalHeaders(*back).empty());
  }
}

TEST_F(ForwardingTest, ASilentBackendIsAnswered929AfterTheTimeOut) {
  RigOptions o;
  o.requestTimeoutMs = 1500;
  START_RIG(o);
  auto c = rig().loggedIn("10010101", "T1", "1");
  const auto sent = std::chrono::steady_clock::now();
  c->send(frame(602, {"m"}, {}, {}, 4242));
  ASSERT_TRUE(rig().msg->take(602));
  auto r = c->read(Millis(8000));
  const auto waited = std::chrono::steady_clock::now() - sent;
  ASSERT_TRUE(r);
  EXPECT_EQ(602, r->command_);
  EXPECT_EQ(4242u, r->sequence_);
  EXPECT_EQ(1, r->flag_);
  EXPECT_EQ(std::vector<std::string>{"929"}, r->params_);
  // The request's age is kept in whole seconds, so the answer may come up to
  // a second early; it must not come at once.
  EXPECT_GE(waited, Millis(400));
  // A reply that comes after the time-out finds nothing and is dropped.
  auto f = rig().msg->frames(602);
  ASSERT_EQ(1u, f.size());
  rig().msg->reply(f[0], {"late"});
  EXPECT_TRUE(quiet(*c));
}

// A request awaiting its reply holds none of its frames: sends that pile
// up behind a store that answers late (as a busy tenant's does under a
// steady load) cost the server almost nothing, and once every one is
// answered nothing of them is held: the same again is taken whole under
// the same bound.
TEST_F(ForwardingTest, RequestsAwaitingRepliesHoldNoFramesAndLetGoOnceAnswered) {
  constexpr int kSends = 3000;
  const std::string body(8 * 1024, 'b');
  const std::string subject(2 * 1024, 's');
  // Room for one round of the sends as they left the client, not two.
  const std::size_t round = kSends * (body.size() + subject.size() + 1024);
  RigOptions o;
  o.settings = {{"ClientRequestLimit", std::to_string(round)}, {"RequestLimit", std::to_string(round)}};
  START_RIG(o);
  rig().msg->on(601, FakePeer::silent());
  auto c = rig().loggedIn("10010104", "T1", "1");
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t seen = rig().msg->count(601);
    wextest::PeakResident resident(*rig().server, Millis(10));
    for (int i = 0; i < kSends; ++i)
      c->send(frame(601, {"10010105@T1", "Name"}, {{"MsgType", "0"}, {"Subject", subject}}, body,
                    static_cast<uint32_t>(pass * kSends + i + 1)));
    ASSERT_TRUE(rig().msg->waitCount(601, seen + kSends, Millis(60000)))
        << rig().msg->count(601) - seen << " of " << kSends << " forwarded";
    resident.stop();
    // Both frames of each would be twice the round.
    EXPECT_LT(resident.growthKb(), static_cast<long>(round / 1024 / 2)) << "KiB the waiting sends took";
    ::testing::Test::RecordProperty("login_server_growth_kb_" + std::to_string(pass), std::to_string(resident.growthKb()));
    const auto waiting = rig().msg->frames(601);
    for (std::size_t i = seen; i < waiting.size(); ++i) rig().msg->reply(waiting[i], {"0"});
    std::set<uint32_t> answered;
    while (answered.size() < static_cast<std::size_t>(kSends)) {
      auto r = c->read(Millis(30000));
      ASSERT_TRUE(r) << answered.size() << " answered";
      ASSERT_EQ(601, r->command_);
      EXPECT_EQ(0, r->flag_) << "refused: the bound still counts answered sends";
      answered.insert(r->sequence_);
    }
    EXPECT_EQ(static_cast<uint32_t>(pass * kSends + 1), *answered.begin());
    EXPECT_EQ(static_cast<uint32_t>((pass + 1) * kSends), *answered.rbegin());
  }
}

// One client's requests piling up behind a backend that does not answer
// (a tenant's slow store) fill the bound of all clients together; another
// client with none waiting is still forwarded and answered, however large
// its request, and one holding little has room kept beyond the total: none
// of theirs is refused with 929.
TEST_F(ForwardingTest, AClientFillingTheTotalOfWaitingRequestsLeavesOthersServed) {
  constexpr int kSends = 40;
  const std::string body(64 * 1024, 'b');
  RigOptions o;
  o.settings = {{"ClientRequestLimit", std::to_string(4 << 20)}, {"RequestLimit", std::to_string(1 << 20)}};
  START_RIG(o);
  rig().msg->on(601, FakePeer::silent());
  auto busy = rig().loggedIn("10010106", "T1", "1");
  auto other = rig().loggedIn("10010107", "T2", "1");
  auto few = rig().loggedIn("10010109", "T2", "1");
  for (int i = 0; i < kSends; ++i)
    busy->send(frame(601, {"10010105@T1", "Name"}, {{"MsgType", "0"}}, body, static_cast<uint32_t>(i + 1)));
  // The refusals come at once and the rest reach the backend.
  std::size_t refused = 0;
  while (refused + rig().msg->count(601) < static_cast<std::size_t>(kSends)) {
    auto r = busy->read(Millis(20000));
    ASSERT_TRUE(r) << refused << " refused, " << rig().msg->count(601) << " forwarded";
    ASSERT_EQ(601, r->command_);
    ASSERT_EQ(std::vector<std::string>{"929"}, r->params_);
    ++refused;
  }
  ASSERT_GT(refused, 0u) << "the total was never filled";
  const std::size_t forwarded = rig().msg->count(601);
  // Larger than any of the busy client's, so it surely passes the total.
  other->send(frame(601, {"10010108@T2", "Name"}, {{"MsgType", "0"}}, body + body, 9001));
  ASSERT_TRUE(rig().msg->waitCount(601, forwarded + 1, Millis(20000))) << "the other client's request was refused";
  for (uint32_t seq : {9002u, 9003u})
    few->send(frame(601, {"10010108@T2", "Name"}, {{"MsgType", "0"}}, std::string(1024, 'f'), seq));
  ASSERT_TRUE(rig().msg->waitCount(601, forwarded + 3, Millis(20000)))
      << rig().msg->count(601) - forwarded - 1 << " of 2 small requests forwarded";
  const auto waiting = rig().msg->frames(601);
  for (std::size_t i = forwarded; i < waiting.size(); ++i) rig().msg->reply(waiting[i], {"0"});
  std::set<uint32_t> answered;
  for (FrameClient* client : {other.get(), few.get(), few.get()}) {
    auto r = client->read(Millis(20000));
    ASSERT_TRUE(r) << answered.size() << " of 3 answered";
    ASSERT_EQ(601, r->command_);
    EXPECT_EQ(0, r->flag_) << "refused: " << (r->params_.empty() ? "" : r->params_[0]);
    answered.insert(r->sequence_);
  }
  EXPECT_EQ((std::set<uint32_t>{9001, 9002, 9003}), answered);
}

// The message server refuses a page of a fetch after its count (its
// tenant's lane is full): the client, which had its one answer to its 600,
// gets no other, keeps its connection, and a later 600 goes at once.
TEST_F(ForwardingTest, APageRefusedAfterTheCountEndsTheFetchQuietly) {
  START_RIG();
  auto c = rig().loggedIn("10010110", "T1", "1");
  c->send(frame(600, {}, {}, {}, 700));
  auto first = rig().msg->take(600);
  ASSERT_TRUE(first);
  ASSERT_TRUE(hasHeader(*first->request, "_page_bytes_")) << "the fetch was not asked in pages";
  rig().msg->reply(*first, {"2"}, {{"_page_more_", "1"}});
  rig().msg->reply(*first, {}, {{"_page_next_", "P2"}});
  auto count = c->read();
  ASSERT_TRUE(count);
  EXPECT_EQ(600, count->command_);
  EXPECT_EQ(700u, count->sequence_);
  EXPECT_EQ(0, count->flag_);
  EXPECT_EQ(std::vector<std::string>{"2"}, count->params_);
  auto second = rig().msg->take(600);
  ASSERT_TRUE(second);
  EXPECT_EQ("P2", header(*second->request, "_page_from_"));
  rig().msg->reply(*second, {"501"}, {}, {}, 1);
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().logText().find("after its count") != std::string::npos; },
                                 Millis(10000)))
      << "no WARN of the failed page";
  c->send(frame(113, {}, {}, {}, 701));
  for (;;) {
    auto r = c->read();
    ASSERT_TRUE(r) << "the connection " << (c->isOpen() ? "is open" : "ended");
    if (r->command_ == 113) break;
    ADD_FAILURE() << "a second answer: " << r->command_ << " flag " << int(r->flag_)
                  << (r->params_.empty() ? "" : " " + r->params_[0]);
  }
  // The turn passed: the next fetch goes at once.
  c->send(frame(600, {}, {}, {}, 702));
  auto third = rig().msg->take(600);
  ASSERT_TRUE(third) << "the next fetch waited for the failed one";
  EXPECT_FALSE(hasHeader(*third->request, "_page_from_"));
  rig().msg->reply(*third, {"0"});
  auto again = c->read();
  ASSERT_TRUE(again);
  EXPECT_EQ(702u, again->sequence_);
  EXPECT_EQ(std::vector<std::string>{"0"}, again->params_);
}

TEST_F(ForwardingTest, TheReplyTo604IsNotRelayed) {
  START_RIG();
  auto c = rig().loggedIn("10010102", "T1", "1");
  c->send(frame(604, {"m"}, {}, {}, 7));
  auto got = rig().msg->take(604);
  ASSERT_TRUE(got);
  rig().msg->reply(*got, {"0"});
  EXPECT_TRUE(quiet(*c));
}

TEST_F(ForwardingTest, AFrameMarkedDirectIsDeliveredWithItsHeaders) {
  START_RIG();
  auto c = rig().loggedIn("10010103", "T1", "1");
  ASSERT_TRUE(rig().msg->waitLogins(3));
  rig().msg->send(0, frame(602, {"d"},
                           {{"_direct_trans_", "1"}, {"_ssid_", "T1"}, {"_userid_", "10010103"},
                            {"_platform_", "1"}, {"k", "v"}},
                           {}, 999999));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(602, r->command_);
  EXPECT_NE(999999u, r->sequence_);
  EXPECT_EQ(std::vector<std::string>{"d"}, r->params_);
  EXPECT_EQ("1", header(*r, "_direct_trans_"));
  EXPECT_EQ("10010103", header(*r, "_userid_"));
  EXPECT_EQ("v", header(*r, "k"));
  // Without the mark an unknown sequence is dropped.
  rig().msg->send(0, frame(602, {"d"}, {{"_ssid_", "T1"}, {"_userid_", "10010103"},
                                        {"_platform_", "1"}}, {}, 999998));
  EXPECT_TRUE(quiet(*c));
}

TEST_F(ForwardingTest, SmsCodeRequestsGoToTheOrganisationServerBeforeLogin) {
  START_RIG();
  auto c = rig().connect();
  c->send(frame(32, {"13800000000"}, {{"_userid_", "x"}, {"_ip_", "10.9.9.9"}, {"lang", "en"}}, {}, 55));
  auto got = rig().org->take(32);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::vector<std::string>{"13800000000"}, got->request->params_);
  EXPECT_EQ("en", header(*got->request, "lang"));
  // Only the client's address, as the login server saw it, for the
  // organisation server's limit per address.
  EXPECT_EQ(std::vector<std::string>{"_ip_"}, internalHeaders(*got->request));
  EXPECT_EQ("127.0.0.1", header(*got->request, "_ip_"));
  rig().org->reply(*got, {"0"}, {{"_token_", "t"}});
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(32, r->command_);
  EXPECT_EQ(55u, r->sequence_);
  EXPECT_EQ(0, r->cipher_);
  EXPECT_TRUE(internalHeaders(*r).empty());
}

TEST_F(ForwardingTest, StatusChangeIsForwardedWithTheSessionAndItsAnswerRelayed) {
  START_RIG();
  auto c = rig().loggedIn("10010104", "T1", "1");
  c->send(frame(769, {"3"}, {{"statusdesc", "away"}}, {}, 66));
  auto got = rig().status->take(769);
  ASSERT_TRUE(got);
  const auto& r = *got->request;
  EXPECT_EQ(std::vector<std::string>{"3"}, r.params_);
  EXPECT_EQ("away", header(r, "statusdesc"));
  EXPECT_EQ("T1", header(r, "_ssid_"));
  EXPECT_EQ("10010104", header(r, "_userid_"));
  EXPECT_EQ("1", header(r, "_platform_"));
  EXPECT_EQ(displayName("10010104"), header(r, "_username_"));
  EXPECT_FALSE(header(r, "_opertime_").empty());
  rig().status->reply(*got);
  auto back = c->read();
  ASSERT_TRUE(back);
  EXPECT_EQ(769, back->command_);
  EXPECT_EQ(66u, back->sequence_);
}

TEST_F(ForwardingTest, SubscriptionGoesToTheStatusServerAndUntrackedToTheOrganisationServer) {
  START_RIG();
  auto c = rig().loggedIn("10010105", "T1", "1");
  c->send(frame(768, {"x"}, {}, "1002abcd@T1;10010001@T1", 67));
  auto st = rig().status->take(768);
  auto og = rig().org->take(768);
  ASSERT_TRUE(st && og);
  EXPECT_EQ(st->request->sequence_, og->request->sequence_);
  EXPECT_EQ("1002abcd@T1;10010001@T1", st->request->content_);
  rig().org->reply(*og, {"from-org"});
  auto back = c->read();
  ASSERT_TRUE(back);
  EXPECT_EQ(67u, back->sequence_);
  EXPECT_EQ(std::vector<std::string>{"from-org"}, back->params_) << "the first answer wins";
  rig().status->reply(*st, {"from-status"});
  EXPECT_TRUE(quiet(*c));
}

TEST_F(ForwardingTest, TypingGoesToThePeersDesktopSessionAsNotice805) {
  START_RIG();
  auto sender = rig().loggedIn("10010106", "T1", "1");
  auto peerMob = rig().loggedIn("10010107", "T1", "4");
  sender->send(frame(128, {}, {{"chater", "10010107@t1"}}, "typing", 8));
  EXPECT_TRUE(quiet(*peerMob)) << "only desktop-like sessions get typing";
  EXPECT_TRUE(quiet(*sender));
  auto peerPc = rig().loggedIn("10010107", "T1", "2");
  sender->send(frame(128, {}, {{"chater", "10010107@t1"}}, "typing", 9));
  auto n = peerPc->read();
  ASSERT_TRUE(n);
  EXPECT_EQ(805, n->command_);
  EXPECT_EQ("10010106@T1", header(*n, "chater"));
  EXPECT_EQ("1", header(*n, "_platform_"));
  EXPECT_EQ("typing", n->content_);
  // A peer not connected here: the notice goes to the status server.
  sender->send(frame(128, {}, {{"chater", "10019999@T1"}}, "t", 10));
  auto st = rig().status->take(805);
  ASSERT_TRUE(st);
  EXPECT_EQ(0u, st->request->sequence_);
  EXPECT_EQ("10019999", header(*st->request, "_userid_"));
}

}  // namespace
}  // namespace e2e
