// The per-key share of the asynchronous pool: a key at its share waits in
// its own order while other keys run, a full wait refuses, a job that
// throws frees its place; and on the wire, a request its tenant cannot take
// is answered 501 at once while another tenant's is served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "wexnetio/KeyedShare.h"
#include "NetTestHelpers.h"
#include "core/Gate.h"
#include "wexutils/IOManager.h"

namespace {

using namespace wextest;
using TorvikServer::WexNetIO::KeyedShare;

// A pool the test runs by hand: posted jobs wait until run.
struct HandPool {
  std::deque<KeyedShare::Job> posted;
  std::vector<std::size_t> spares;  // every count the share asked for
  std::set<std::string> hung;       // keys whose database stopped answering
  KeyedShare share{[this](KeyedShare::Job job) { posted.push_back(std::move(job)); },
                   [this](const std::string& key) { return hung.count(key) > 0; },
                   [this](std::size_t n) { spares.push_back(n); }};
  void runFirst() {
    KeyedShare::Job job = std::move(posted.front());
    posted.pop_front();
    job();
  }
  void limits(std::size_t jobs, std::size_t waitJobs, std::size_t waitBytes = 0, std::size_t keylessJobs = 0,
              std::size_t keylessBytes = 0, KeyedShare::Clock::duration maxWait = {}) {
    KeyedShare::Limits l;
    l.share = jobs;
    l.waitJobs = waitJobs;
    l.waitBytes = waitBytes;
    l.keylessJobs = keylessJobs;
    l.keylessBytes = keylessBytes;
    l.maxWait = maxWait;
    share.setLimits(l);
  }
  bool submit(const std::string& key, KeyedShare::Job job, std::size_t bytes = 1, const void* owner = nullptr,
              KeyedShare::Job dropped = nullptr) {
    return share.submit(key, std::move(job), std::move(dropped), bytes, owner) == KeyedShare::Outcome::kTaken;
  }
};

TEST(KeyedShareTest, AKeyAtItsShareWaitsInOrderWhileOthersRunAndAFullWaitRefuses) {
  HandPool pool;
  pool.limits(2, 2, 0, 1);
  std::vector<std::string> ran;
  auto job = [&](const std::string& name) { return [&ran, name] { ran.push_back(name); }; };
  for (const char* name : {"a1", "a2", "a3", "a4"}) EXPECT_TRUE(pool.submit("A", job(name)));
  EXPECT_FALSE(pool.submit("A", job("a5"))) << "two run and two wait: the fifth is refused";
  EXPECT_TRUE(pool.submit("B", job("b1")));
  for (const char* name : {"n1", "n2", "n3"}) EXPECT_TRUE(pool.submit("", job(name)));
  EXPECT_FALSE(pool.submit("", job("n4"))) << "the jobs of no tenant have a share and a wait of their own";
  EXPECT_EQ(2u, pool.share.running("A"));
  EXPECT_EQ(2u, pool.share.waiting("A"));
  ASSERT_EQ(5u, pool.posted.size()) << "A's share, B's job and the keyless share go to the pool at once";
  while (!pool.posted.empty()) pool.runFirst();
  EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "n1", "n2", "a3", "a4", "n3"}), ran);
  EXPECT_EQ(0u, pool.share.running("A"));
  EXPECT_EQ(0u, pool.share.waiting("A"));
  EXPECT_TRUE(pool.submit("A", job("a6"))) << "an idle key takes jobs again";
}

TEST(KeyedShareTest, AJobThatThrowsFreesItsPlace) {
  HandPool pool;
  pool.limits(1, 1);
  bool second = false;
  ASSERT_TRUE(pool.submit("A", [] { throw std::runtime_error("x"); }));
  ASSERT_TRUE(pool.submit("A", [&] { second = true; }));
  EXPECT_THROW(pool.runFirst(), std::runtime_error);
  ASSERT_EQ(1u, pool.posted.size()) << "the waiting job took the thrower's place";
  pool.runFirst();
  EXPECT_TRUE(second);
  EXPECT_EQ(0u, pool.share.running("A"));
}

// What waits is bounded by bytes too: a tenant's large requests, and the
// requests of no tenant, each against a bound of its own.
TEST(KeyedShareTest, WaitingRequestsAreBoundedByTheirBytes) {
  HandPool pool;
  pool.limits(1, 100, 1000, 100, 300);
  const auto none = [] {};
  ASSERT_TRUE(pool.submit("A", none, 5000)) << "a running job's bytes are not waiting";
  EXPECT_TRUE(pool.submit("A", none, 600));
  EXPECT_EQ(KeyedShare::Outcome::kBytesFull, pool.share.submit("A", none, nullptr, 600, nullptr));
  EXPECT_TRUE(pool.submit("A", none, 400)) << "what still fits is taken";
  EXPECT_EQ(1000u, pool.share.waitingBytes("A"));
  ASSERT_TRUE(pool.submit("", none, 1));
  EXPECT_TRUE(pool.submit("", none, 300));
  EXPECT_FALSE(pool.submit("", none, 1));
  EXPECT_TRUE(pool.submit("B", none, 1)) << "another tenant is not held by them";
  pool.runFirst();  // A's running job ends: its first waiting one starts
  EXPECT_EQ(400u, pool.share.waitingBytes("A"));
  EXPECT_TRUE(pool.submit("A", none, 600));
}

// A marked lane of no tenant (requests of one kind before a login) has the
// bounds of the requests of no tenant, not a tenant's, and a place of its
// own: a full one leaves the others' requests running.
TEST(KeyedShareTest, AMarkedLaneOfNoTenantIsBoundedAsTheyAreAndApart) {
  HandPool pool;
  pool.limits(1, 100, 0, 2, 0);
  const auto none = [] {};
  const std::string codes = std::string(1, TorvikServer::WexNetIO::kNoTenantLaneMark) + "codes";
  ASSERT_TRUE(pool.submit(codes, none));
  EXPECT_TRUE(pool.submit(codes, none));
  EXPECT_TRUE(pool.submit(codes, none));
  EXPECT_EQ(KeyedShare::Outcome::kJobsFull, pool.share.submit(codes, none, nullptr, 1, nullptr))
      << "two waiting: the bound of no tenant, not a tenant's hundred";
  EXPECT_EQ(1u, pool.share.running(codes));
  ASSERT_TRUE(pool.submit("", none)) << "the lane of no tenant is not the marked one";
  EXPECT_EQ(1u, pool.share.running(""));
  EXPECT_TRUE(pool.submit("A", none));
  EXPECT_EQ(1u, pool.share.running("A"));
}

// A job whose requester has stopped waiting for the answer (the login
// server answered 929) is dropped when its turn comes, never run.
TEST(KeyedShareTest, AJobThatWaitedPastItsRequestersPatienceIsDroppedUnrun) {
  HandPool pool;
  const auto patience = std::chrono::milliseconds(30);
  pool.limits(1, 10, 0, 0, 0, patience);
  int ran = 0, dropped = 0;
  ASSERT_TRUE(pool.submit("A", [&] { ++ran; }));
  ASSERT_TRUE(pool.submit("A", [&] { ++ran; }, 1, nullptr, [&] { ++dropped; }));
  const auto since = KeyedShare::Clock::now();
  ASSERT_TRUE(waitUntil([&] { return KeyedShare::Clock::now() - since > patience; }));
  ASSERT_TRUE(pool.submit("A", [&] { ++ran; }));
  pool.runFirst();
  EXPECT_EQ(1, dropped) << "the one that waited too long";
  EXPECT_EQ(1u, pool.share.running("A")) << "the young one took the place";
  pool.runFirst();
  EXPECT_EQ(2, ran);
  // One left waiting behind a job that does not end goes all the same.
  ASSERT_TRUE(pool.submit("A", [&] { ++ran; }));
  ASSERT_TRUE(pool.submit("A", [&] { ++ran; }, 1, nullptr, [&] { ++dropped; }));
  const auto later = KeyedShare::Clock::now();
  ASSERT_TRUE(waitUntil([&] { return KeyedShare::Clock::now() - later > patience; }));
  pool.share.refresh();
  EXPECT_EQ(2, dropped);
  EXPECT_EQ(0u, pool.share.waiting("A"));
}

// A closed connection's waiting jobs go at once; what runs goes on.
TEST(KeyedShareTest, AnOwnersWaitingJobsAreDroppedAndTheOthersKept) {
  HandPool pool;
  pool.limits(1, 10);
  int gone = 0, first = 0, second = 0;
  const int closed = 0, open = 0;
  ASSERT_TRUE(pool.submit("A", [&] { ++first; }, 1, &closed));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit("A", [&] { ++first; }, 10, &closed, [&] { ++gone; }));
  ASSERT_TRUE(pool.submit("A", [&] { ++second; }, 10, &open));
  ASSERT_TRUE(pool.submit("", [&] { ++first; }, 10, &closed, [&] { ++gone; }));
  EXPECT_EQ(3u, pool.share.drop(&closed));
  EXPECT_EQ(3, gone);
  EXPECT_EQ(1u, pool.share.waiting("A"));
  EXPECT_EQ(10u, pool.share.waitingBytes("A"));
  while (!pool.posted.empty()) pool.runFirst();
  EXPECT_EQ(2, first) << "the running job and the keyless one already handed over";
  EXPECT_EQ(1, second);
}

// The share counts no more spares than the pool can make: beyond them a
// busy key's jobs are held back, not handed to threads that do not exist.
TEST(KeyedShareTest, SparesBeyondWhatThePoolCanMakeAreNotCounted) {
  HandPool pool;
  KeyedShare::Limits l;
  l.share = 4;
  l.waitJobs = 100;
  l.threads = 5;  // four and a reserve of one
  l.reserve = 1;
  l.maxSpare = 2;
  pool.share.setLimits(l);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("H", [] {}));
  pool.hung.insert("H");
  pool.share.refresh();
  EXPECT_EQ(2u, pool.share.spare()) << "three held beyond one, but the pool makes two spares at most";
  EXPECT_EQ(2u, pool.spares.back());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("B", [] {}));
  EXPECT_EQ(2u, pool.share.running("B")) << "five threads and two spares, one of them the reserve: B gets two";
  EXPECT_EQ(2u, pool.share.waiting("B"));
  while (!pool.posted.empty()) pool.runFirst();
}

// A tenant whose database stopped answering starts one job at a time, and
// the threads its jobs already hold are made up for by spares until they
// come back; once it answers again it has its share.
TEST(KeyedShareTest, AStalledKeyRunsOneJobAndItsHeldThreadsAreMadeUpFor) {
  HandPool pool;
  pool.limits(4, 100);
  std::vector<std::string> ran;
  auto job = [&](const std::string& name) { return [&ran, name] { ran.push_back(name); }; };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("H", job("h" + std::to_string(i))));
  ASSERT_EQ(4u, pool.posted.size());
  pool.hung.insert("H");
  pool.share.refresh();
  EXPECT_TRUE(pool.share.stalled("H"));
  EXPECT_EQ(3u, pool.share.spare()) << "four threads held; the key keeps one";
  EXPECT_EQ(3u, pool.spares.back());
  for (int i = 4; i < 8; ++i) ASSERT_TRUE(pool.submit("H", job("h" + std::to_string(i))));
  EXPECT_EQ(4u, pool.share.waiting("H")) << "nothing more starts while four run";
  ASSERT_TRUE(pool.submit("F", job("f")));
  EXPECT_EQ(5u, pool.posted.size()) << "another key is not held";
  // Two held jobs end (their statements time out): one spare each goes,
  // and no new job starts while one is still held.
  pool.runFirst();
  pool.runFirst();
  EXPECT_EQ(1u, pool.share.spare());
  EXPECT_EQ(4u, pool.share.waiting("H"));
  pool.runFirst();
  EXPECT_EQ(0u, pool.share.spare());
  pool.runFirst();  // the last held job: one waiting job starts in its place
  EXPECT_EQ(1u, pool.share.running("H"));
  EXPECT_EQ(3u, pool.share.waiting("H"));
  // The database answers again: its share is back.
  pool.hung.clear();
  pool.share.refresh();
  EXPECT_FALSE(pool.share.stalled("H"));
  EXPECT_EQ(4u, pool.share.running("H"));
  EXPECT_EQ(0u, pool.share.waiting("H"));
  while (!pool.posted.empty()) pool.runFirst();
  EXPECT_EQ(9u, ran.size());
  EXPECT_EQ(0u, pool.spares.back());
}

// Two keys whose jobs all block (two hung tenants before their hang is
// told), each within its share, fill no more than the pool less its
// reserve; a third key finds the reserve at once, and the threads given
// back go to the keys held back in the order they were.
TEST(KeyedShareTest, TwoKeysAtTheirSharesLeaveTheReserveToAThird) {
  HandPool pool;
  KeyedShare::Limits l;
  l.share = 4;
  l.waitJobs = 100;
  l.threads = 8;
  l.reserve = 2;
  pool.share.setLimits(l);
  std::vector<std::string> ran;
  auto job = [&](const std::string& name) { return [&ran, name] { ran.push_back(name); }; };
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("A", job("a" + std::to_string(i))));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("B", job("b" + std::to_string(i))));
  EXPECT_EQ(4u, pool.share.running("A"));
  EXPECT_EQ(2u, pool.share.running("B")) << "under its share, but the last two threads are the reserve";
  EXPECT_EQ(2u, pool.share.waiting("B"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit("C", job("c" + std::to_string(i))));
  EXPECT_EQ(2u, pool.share.running("C")) << "a key holding fewer than the reserve takes from it";
  EXPECT_EQ(1u, pool.share.waiting("C"));
  ASSERT_EQ(8u, pool.posted.size());
  // A gives back three threads: two of them stay the reserve, the third is
  // B's, held back first.
  for (int i = 0; i < 3; ++i) pool.runFirst();
  EXPECT_EQ(3u, pool.share.running("B"));
  EXPECT_EQ(1u, pool.share.waiting("B"));
  EXPECT_EQ(1u, pool.share.waiting("C"));
  while (!pool.posted.empty()) pool.runFirst();
  EXPECT_EQ(11u, ran.size());
  EXPECT_EQ(0u, pool.share.waiting("B") + pool.share.waiting("C"));
}

// Once a hung key's held threads are made up for by spares, the reserve is
// free again for the key it held back.
TEST(KeyedShareTest, TheSparesOfAHungKeyFreeTheReserve) {
  HandPool pool;
  KeyedShare::Limits l;
  l.share = 2;
  l.waitJobs = 100;
  l.threads = 4;
  l.reserve = 1;
  pool.share.setLimits(l);
  for (const char* key : {"A", "A", "B", "B"}) ASSERT_TRUE(pool.submit(key, [] {}));
  EXPECT_EQ(1u, pool.share.running("B")) << "the last thread is the reserve";
  pool.hung.insert("A");
  pool.share.refresh();
  EXPECT_EQ(1u, pool.share.spare());
  EXPECT_EQ(2u, pool.share.running("B"));
  EXPECT_EQ(0u, pool.share.waiting("B"));
}

// A pool of 18 with a reserve of 4 and shares of 9, as the cases below use.
KeyedShare::Limits reserveLimits() {
  KeyedShare::Limits l;
  l.share = 9;
  l.waitJobs = 100;
  l.threads = 18;
  l.reserve = 4;
  return l;
}

// Two busy keys: B, held back by the reserve, gets the threads A gives back
// before A does, in place of A taking each back at once.
TEST(KeyedShareTest, ThreadsGivenBackGoToTheKeyHeldBackFirst) {
  HandPool pool;
  pool.share.setLimits(reserveLimits());
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.submit("A", [] {}));
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(pool.submit("B", [] {}));
  ASSERT_EQ(9u, pool.share.running("A"));
  ASSERT_EQ(5u, pool.share.running("B"));
  // The first nine posted are A's.
  for (int i = 0; i < 4; ++i) pool.runFirst();
  EXPECT_EQ(5u, pool.share.running("A"));
  EXPECT_EQ(9u, pool.share.running("B")) << "B reaches its share on the threads A gave back";
  pool.runFirst();
  EXPECT_EQ(5u, pool.share.running("A")) << "A, now behind B, waits for B to give one back";
  EXPECT_EQ(9u, pool.share.running("B"));
}

// A hung key's spares end when it answers: its lane fills only to what the
// pool without those spares allows, and the reserve stays for a small key.
TEST(KeyedShareTest, AKeyThatAnswersAgainFillsOnlyWhatThePoolAllows) {
  HandPool pool;
  pool.share.setLimits(reserveLimits());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit("A", [] {}));
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(pool.submit("B", [] {}));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.submit("A", [] {}));
  ASSERT_EQ(9u, pool.share.running("B"));
  ASSERT_EQ(10u, pool.share.waiting("A"));
  pool.hung.insert("A");
  pool.share.refresh();
  ASSERT_EQ(4u, pool.share.spare());
  pool.hung.clear();
  pool.share.refresh();
  EXPECT_EQ(0u, pool.share.spare());
  EXPECT_EQ(5u, pool.share.running("A")) << "the spares are gone: the last four threads are the reserve";
  const std::size_t posted = pool.posted.size();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit("C", [] {}));
  EXPECT_EQ(posted + 4, pool.posted.size()) << "a small key's jobs find the reserve";
  EXPECT_LE(pool.share.running("A") + pool.share.running("B") + pool.share.running("C"), 18u);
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
  nio::PartitionLimits limits;
  limits.sharePercent = 0;
  limits.waitJobs = 1;
  nio::NetIO::instance().setHandlerPartitions(tenantOf, limits);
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

// Two busy tenants at shares of half the pool each both reach their shares
// (the reserve runs on threads of its own, not on theirs), and a third
// tenant is served beside them.
TEST(KeyedShareTest, TwoTenantsAtHalfThePoolEachReachTheirSharesAndAThirdIsServed) {
  startIoPools(4);
  Router::install({kBlocking}, nio::kHandlerTypePassive, nio::kHandlerBlocking);
  nio::PartitionLimits limits;
  limits.sharePercent = 50;
  limits.waitJobs = 1000;
  nio::NetIO::instance().setHandlerPartitions(tenantOf, limits);
  const std::size_t threads = TorvikServer::WexUtils::IOManager::instance().asyncThreadNumber();
  const std::size_t share = threads / 2;
  Gate busy;
  std::atomic<std::size_t> entered{0};
  Route route([&](const nio::RequestBufferPtr& r) {
    const std::string tenant = tenantOf(*r);
    if (tenant != "T3") {
      ++entered;
      busy.wait();
    }
    r->connection_->sendBundleMessage(echoOf(r));
  });
  Listener listener(true, nullptr);
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (const char* tenant : {"T1", "T2"})
    for (std::size_t i = 0; i < share; ++i) {
      clients.push_back(std::make_unique<FrameClient>(listener.port()));
      clients.back()->send(makeFrame(kBlocking, {"p"}, {{"_ssid_", tenant}}, {}, nio::kCipherNone, 1));
    }
  EXPECT_TRUE(waitUntil([&] { return entered.load() == 2 * share; }))
      << entered.load() << " of " << 2 * share << " requests run: the second tenant is cut below its share";
  FrameClient t3(listener.port());
  t3.send(makeFrame(kBlocking, {"q"}, {{"_ssid_", "T3"}}, {}, nio::kCipherNone, 9));
  nio::RequestBufferPtr served = t3.read();
  EXPECT_TRUE(served) << "the third tenant finds a reserve thread";
  busy.open();
  for (auto& client : clients) EXPECT_TRUE(client->read());
}

}  // namespace
