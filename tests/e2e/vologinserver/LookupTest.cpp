// Host names of the backends, looked up by the real login server while the
// name service does not answer for one of them (the resolver's test seam
// holds that name's lookup for good): the other backend, also listed by a
// name, is linked and serves meanwhile, and as the links that wait for the
// silent name are replaced (the period is shortened), the new ones take
// their places in the one lookup under way instead of queueing more.
#include <algorithm>
#include <regex>
#include <string>

#include "RigFixture.h"

namespace e2e {
namespace {

class LookupTest : public RigTest {};

constexpr int kReplacementMs = 400;

// The numbers of links the log says waited with each new link for the
// lookup of the host.
std::vector<int> waitersLogged(const std::string& log, const std::string& host) {
  std::vector<int> out;
  const std::regex line("\\(" + host + ":[0-9]+\\): waits for the lookup under way, with ([0-9]+) links");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

TEST_F(LookupTest, ANameTheNameServiceDoesNotAnswerHoldsNoOtherLinkAndQueuesNoMoreLookups) {
  RigOptions o;
  // Listed before the message server, so one thread doing every lookup in
  // turn would be held by it first.
  o.listedHosts = {{"3", "status.silent.test"}, {"5", "msg.named.test"}};
  o.logLevel = "2";
  o.heartbeatMs = 100;
  o.env = {"WEX_TEST_LOOKUPS=status.silent.test=hang,msg.named.test=127.0.0.1",
           "WEX_TEST_IDLE_CHECK_MS=" + std::to_string(kReplacementMs)};
  START_RIG(o);
  rig().msg->on(602, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"ok"}); }));

  ASSERT_TRUE(rig().msg->waitLogins(3, Millis(10000))) << rig().linkReport();
  auto served = [&](uint32_t sequence) {
    auto c = rig().loggedIn("10010201", "T1", "1");
    c->send(frame(602, {"m"}, {}, {}, sequence));
    auto r = c->read(Millis(5000));
    return r && r->command_ == 602 && r->flag_ == 0 && r->sequence_ == sequence;
  };
  EXPECT_TRUE(served(7001)) << "the named message server did not serve while the other name hangs";

  // Three replacement periods and more: every link that waits for the
  // silent name is replaced in each, and joins the lookup under way.
  auto log = [&] { return wextest::readFilesBelow(rig().tree.file("bin/log"), std::size_t{1} << 24); };
  ASSERT_TRUE(wextest::waitUntil([&] { return waitersLogged(log(), "status\\.silent\\.test").size() >= 12; },
                                 Millis(20000)))
      << rig().logText();
  const std::vector<int> waiters = waitersLogged(log(), "status\\.silent\\.test");
  std::string seen;
  for (int w : waiters) seen += std::to_string(w) + " ";
  // The server opens a link per I/O thread to each backend.
  EXPECT_LE(*std::max_element(waiters.begin(), waiters.end()), o.threads)
      << "the links that waited were kept beside their replacements: " << seen;

  EXPECT_EQ(0u, rig().status->acceptedLinks());
  EXPECT_TRUE(served(7002)) << "the message server stopped serving";
}

// More names the name service holds than lookups the login server keeps
// running while idle, all listed ahead: each keeps a lookup, and the named
// message server is still looked up, linked and serves.
TEST_F(LookupTest, MoreHeldNamesThanKeptLookupsHoldNoOtherName) {
  RigOptions o;
  std::string lookups = "WEX_TEST_LOOKUPS=msg.named.test=127.0.0.1";
  for (int i = 0; i < 5; ++i) {
    const std::string host = "held" + std::to_string(i) + ".silent.test";
    o.listedFirst.push_back({std::to_string(31 + i), host, "3"});
    lookups += "," + host + "=hang";
  }
  o.listedHosts = {{"5", "msg.named.test"}};
  o.env = {lookups};
  START_RIG(o);
  rig().msg->on(602, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"ok"}); }));
  ASSERT_TRUE(rig().msg->waitLogins(3, Millis(20000))) << rig().linkReport();
  auto c = rig().loggedIn("10010202", "T1", "1");
  c->send(frame(602, {"m"}, {}, {}, 7101));
  auto r = c->read(Millis(5000));
  ASSERT_TRUE(r);
  EXPECT_EQ(602, r->command_);
  EXPECT_EQ(0, r->flag_);
}

}  // namespace
}  // namespace e2e
