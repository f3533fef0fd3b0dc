// The per-key share of the asynchronous pool: a key at its share waits in
// its own order while other keys run, a full wait refuses, a job that
// throws frees its place; and on the wire, a request its tenant cannot take
// is answered 501 at once while another tenant's is served.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "KeyedShare.h"
#include "NetTestHelpers.h"
#include "core/Gate.h"

namespace {

using namespace wextest;
using TorvikServer::WexNetIO::KeyedShare;

// A pool the test runs by hand: posted jobs wait until run.
struct HandPool {
  std::deque<KeyedShare::Job> posted;
  KeyedShare share{[this](KeyedShare::Job job) { posted.push_back(std::move(job)); }};
  void runFirst() {
    KeyedShare::Job job = std::move(posted.front());
    posted.pop_front();
    job();
  }
};

TEST(KeyedShareTest, AKeyAtItsShareWaitsInOrderWhileOthersRunAndAFullWaitRefuses) {
  HandPool pool;
  pool.share.setLimits(2, 2);
  std::vector<std::string> ran;
  auto job = [&](const std::string& name) { return [&ran, name] { ran.push_back(name); }; };
  for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(pool.share.submit("A", job(name)));
  EXPECT_FALSE(pool.share.submit("A", job("a5"))) << "two run and two wait: the fifth is refused";
  EXPECT_TRUE(pool.share.submit("B", job("b1")));
  EXPECT_TRUE(pool.share.submit("", job("none")));
  EXPECT_EQ(2u, pool.share.running("A"));
  EXPECT_EQ(2u, pool.share.waiting("A"));
  ASSERT_EQ(4u, pool.posted.size()) << "A's share, B's job and the keyless one go to the pool at once";
  while (!pool.posted.empty()) pool.runFirst();
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "none", "a3", "a4"}), ran);
  EXPECT_EQ(0u, pool.share.running("A"));
  EXPECT_EQ(0u, pool.share.waiting("A"));
  EXPECT_TRUE(pool.share.submit("A", job("a6"))) << "an idle key takes jobs again";
}

TEST(KeyedShareTest, AJobThatThrowsFreesItsPlace) {
  HandPool pool;
  pool.share.setLimits(1, 1);
  bool second = false;
  ASSERT_TRUE(pool.share.submit("A", [] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(pool.share.submit("A", [&] { second = true; }));
  EXPECT_THROW(pool.runFirst(), std::runtime_error);
  ASSERT_EQ(1u, pool.posted.size()) << "the waiting job took the thrower's place";
  pool.runFirst();
  EXPECT_TRUE(second);
  EXPECT_EQ(0u, pool.share.running("A"));
}

constexpr uint16_t kBlocking = 24;

std::string tenantOf(const nio::RequestBuffer& r) {
  auto it = r.headers_.find("_ssid_");
  return it == r.headers_.end() ? std::string() : it->second;
}

TEST(KeyedShareTest, ARequestItsTenantCannotTakeIsAnswered501AtOnceWhileAnotherTenantIsServed) {
  startIoPools(4);
  Router::install({kBlocking}, nio::kHandlerTypePassive, nio::kHandlerBlocking);
  // 0 percent: the least share, one thread per tenant; one more may wait.
  nio::NetIO::instance().setHandlerPartitions(tenantOf, 0, 1);
  Gate hung;
  std::atomic<int> entered{0};
  Route route([&](const nio::RequestBufferPtr& r) {
    ++entered;
    if (tenantOf(*r) == "T1") hung.wait();
    r->connection_->sendBundleMessage(echoOf(r));
  });
  Listener listener(true, nullptr);
  FrameClient t1(listener.port()), t2(listener.port());
  for (uint32_t seq = 1; seq <= 3; ++seq)
    t1.send(makeFrame(kBlocking, {"p"}, {{"_ssid_", "T1"}}, {}, nio::kCipherNone, seq));
  nio::RequestBufferPtr refused = t1.read();
  ASSERT_TRUE(refused) << "the third of T1's requests is answered without waiting for its tenant";
  EXPECT_EQ(3u, refused->sequence_);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ((std::vector<std::string>{"501"}), refused->params_);
  t2.send(makeFrame(kBlocking, {"q"}, {{"_ssid_", "T2"}}, {}, nio::kCipherNone, 9));
  nio::RequestBufferPtr served = t2.read();
  ASSERT_TRUE(served) << "T2 is served while T1 holds its share";
  EXPECT_EQ(9u, served->sequence_);
  EXPECT_EQ(0, served->flag_);
  ASSERT_TRUE(waitUntil([&] { return entered.load() >= 2; }));
  EXPECT_EQ(2, entered.load()) << "T1's second request waits without a thread";
  hung.open();
  nio::RequestBufferPtr first = t1.read(), second = t1.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(1u, first->sequence_);
  EXPECT_EQ(2u, second->sequence_) << "T1's waiting request runs once its running one ended";
}

}  // namespace
