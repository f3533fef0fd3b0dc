// A logged-in client that stops reading, on real servers: the real login
// server in front of the real organisation and message servers on the
// private MariaDB. The client keeps sending its keep-alive, so the idle
// check never ends it, while another user sends it 30,000 messages of
// 1 KiB (and a subject of 1 KiB, which their notices carry): the login server holds no more than the connection's cap for it,
// ends the connection at the cap, serves the other users meanwhile, and
// the stored messages all come by 600 at the client's next login. And a
// user who was away while 24,000 one-to-one and group messages (12,000 of
// each) were stored for him fetches them all with 600 over a slow link:
// with his cap lowered to a quarter of the default, their notices pass it
// about 3.5 times, so a fetch not paced by his reading would end his
// connection many times over; they come as fast as he reads them, his
// connection is never ended, and the login server holds no more than his
// cap for him meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MessageServerRig.h"
#include "MsgLoginFront.h"
#include "SharedStoreRig.h"
#include "core/Wait.h"

namespace msge2e {
namespace {

using Clock = std::chrono::steady_clock;

// About 39 MiB of notices, well over twice the cap: the cap is passed for
// sure, and the test stays well inside its time on a busy machine, where
// 50,000 took up to eight of its ten minutes.
constexpr int kMessages = 30000;
constexpr long kCapKb = 16 * 1024;

TEST(SlowReaderTest, AClientThatStopsReadingIsEndedAtItsCapAndGetsItsMessagesBy600) {
  MsgRigOptions m;
  m.extraSettings = {{"LogLevel", "3"}};
  MessageServerRig messages(m);
  ASSERT_NO_THROW(messages.start());
  FakeDirectory directory;
  for (const char* u : {"alice", "bob", "carol"}) directory.addUser(u);
  LoginFront::writeUsers(messages, directory);
  e2e::LoginFrontOptions o;
  o.listed = {{"5", messages.port}};
  for (const auto& u : directory.users()) o.users.push_back({u.second.id, u.second.login, u.second.name});
  o.loginSettings = {{"ClientQueueLimit", std::to_string(kCapKb * 1024)}};
  std::unique_ptr<e2e::LoginFront> front;
  ASSERT_NO_THROW(front = std::make_unique<e2e::LoginFront>(o));
  wextest::ServerProcess& login = *front->org->logins.at(0);

  auto alice = front->client("alice");
  auto bob = front->client("bob");
  auto carol = front->client("carol");
  const long before = login.residentKb();

  // Bob sends his keep-alive and reads nothing.
  std::atomic<bool> done{false};
  std::thread keepAlive([&] {
    for (uint32_t n = 1; !done.load(); ++n) {
      try {
        bob->send(frame(113, {}, {}, {}, n));
      } catch (const std::exception&) {
        return;  // ended by the server
      }
      for (int i = 0; i < 10 && !done.load(); ++i) std::this_thread::sleep_for(Millis(100));
    }
  });
  // The login server's resident size, sampled while the messages go.
  std::atomic<long> peakKb{before};
  std::thread sampler([&] {
    while (!done.load()) {
      peakKb = std::max(peakKb.load(), login.residentKb());
      std::this_thread::sleep_for(Millis(20));
    }
  });
  // Carol's round trips meanwhile.
  std::atomic<int> carolTrips{0}, carolUnanswered{0};
  std::atomic<int64_t> carolWorstUs{0};
  std::thread other([&] {
    for (uint32_t n = 1; !done.load(); ++n) {
      const auto t0 = Clock::now();
      carol->send(frame(113, {}, {}, {}, n));
      auto r = carol->next(113, Millis(10000));
      if (!r) {
        ++carolUnanswered;
        continue;
      }
      ++carolTrips;
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      carolWorstUs = std::max(carolWorstUs.load(), us);
      std::this_thread::sleep_for(Millis(20));
    }
  });

  // Alice sends, a window of answers ahead. The notice of a message
  // carries its subject, not its body: 1 KiB of each, so Bob's notices
  // come to some 39 MiB.
  const std::string body(1024, 'm');
  const std::string subject(1024, 's');
  int sent = 0, acknowledged = 0;
  auto sendNext = [&] {
    alice->send(frame(601, {"bob@T1", "Name bob"},
                      {{"MsgType", "0"}, {"MsgID", "SLOW-" + std::to_string(sent)}, {"Subject", subject}}, body,
                      static_cast<uint32_t>(1000 + sent)));
    ++sent;
  };
  while (sent < 200) sendNext();
  while (acknowledged < kMessages) {
    auto r = alice->next(601, Millis(30000));
    ASSERT_TRUE(r) << acknowledged << " acknowledged of " << sent;
    ASSERT_EQ(0, r->flag_) << (r->params_.empty() ? "" : r->params_[0]);
    ++acknowledged;
    if (sent < kMessages) sendNext();
  }
  // The cap ended Bob's connection; what he had not read is gone with it.
  const bool capped = wextest::waitUntil(
      [&] {
        return wextest::readFilesBelow(front->org->tree.file("bin/log/vologinserver"), std::size_t{1} << 30)
                   .find("bytes wait unsent") != std::string::npos;
      },
      Millis(30000));
  const bool ended = capped && bob->waitClosed(Millis(30000));
  done = true;
  keepAlive.join();
  sampler.join();
  other.join();
  EXPECT_TRUE(capped) << "no cap in the login server's log; grew by " << (peakKb.load() - before) << " KiB\n"
                      << wextest::readFilesBelow(front->org->tree.file("bin/log/vologinserver"), 6000);
  EXPECT_TRUE(ended) << "the slow client's connection was not ended";
  EXPECT_LT(peakKb.load() - before, 2 * kCapKb) << "KiB the login server grew by";
  ::testing::Test::RecordProperty("login_server_growth_kb", std::to_string(peakKb.load() - before));
  EXPECT_GT(carolTrips.load(), 0);
  EXPECT_EQ(carolUnanswered.load(), 0);
  EXPECT_LT(carolWorstUs.load(), 2000000) << "another user's round trip waited";

  // At his next login Bob fetches every message with 600.
  auto again = front->client("bob");
  again->send(frame(600, {}, {}, {}, 9));
  auto count = again->next(600, Millis(30000));
  ASSERT_TRUE(count);
  ASSERT_EQ(1u, count->params_.size());
  EXPECT_EQ(std::to_string(kMessages), count->params_[0]);
  std::set<std::string> ids;
  for (int i = 0; i < kMessages; ++i) {
    auto n = again->next(800, Millis(30000));
    ASSERT_TRUE(n) << ids.size() << " fetched";
    ids.insert(n->params_.at(0));
  }
  EXPECT_EQ(static_cast<std::size_t>(kMessages), ids.size());
  EXPECT_TRUE(ids.count("SLOW-0") && ids.count("SLOW-" + std::to_string(kMessages - 1)));
}

#ifdef VOGROUPSERVER_EXE
// Sends count messages from the client, a window of answers ahead, each
// built by make(i, sequence); fails unless every one is stored.
template <typename Make>
void sendStored(KeepingClient& c, uint16_t command, int count, Make make) {
  int sent = 0, acknowledged = 0;
  while (sent < std::min(count, 100)) c.send(make(sent++));
  while (acknowledged < count) {
    auto r = c.next(command, Millis(30000));
    ASSERT_TRUE(r) << acknowledged << " of " << count << " stored";
    ASSERT_EQ(0, r->flag_) << (r->params_.empty() ? "" : r->params_.back());
    ++acknowledged;
    if (sent < count) c.send(make(sent++));
  }
}

TEST(SlowReaderTest, ABacklogLargerThanTheCapReachesASlowClientWhole) {
  constexpr int kEach = 12000;
  // The cap a quarter of the default, so that the backlog is many times it
  // and the server's own pace cannot keep the reader below it.
  constexpr long kCapKb = 8 * 1024;
  constexpr uint64_t kRate = 2u << 20;
  // Four senders of each kind, so the stores work in batches; a group of
  // each group sender with Bob.
  const std::vector<std::string> direct = {"alice", "dave", "erin", "frank"};
  const std::vector<std::string> grouped = {"carol", "gina", "hank", "ivy"};
  SharedStoreOptions o;
  o.messages.extraSettings = {{"LogLevel", "3"}};
  o.group.extraSettings = {{"LogLevel", "3"}};
  o.loginSettings = {{"ClientQueueLimit", std::to_string(kCapKb * 1024)}};
  o.users = {"bob"};
  o.users.insert(o.users.end(), direct.begin(), direct.end());
  o.users.insert(o.users.end(), grouped.begin(), grouped.end());
  std::unique_ptr<SharedStoreRig> shared;
  ASSERT_NO_THROW(shared = std::make_unique<SharedStoreRig>(o));
  for (const std::string& u : grouped) shared->addGroup("G-" + u, {"bob", u});
  wextest::ServerProcess& login = *shared->front->org->logins.at(0);

  // Bob is away while they are stored: 1 KiB each, and a subject of 1,000
  // bytes, which their notices carry.
  const std::string body(1024, 'b');
  const std::string subject(1000, 's');
  {
    const int per = kEach / static_cast<int>(direct.size());
    std::vector<std::thread> senders;
    for (std::size_t s = 0; s < direct.size(); ++s) {
      senders.emplace_back([&, s] {
        auto c = shared->client(grouped[s]);
        sendStored(*c, 419, per, [&](int i) {
          const std::string id = "BACKLOG-G-" + std::to_string(static_cast<int>(s) * per + i);
          return frame(419, {"G-" + grouped[s]}, {{"MsgType", "0"}, {"MsgID", id}, {"Subject", subject}}, body,
                       static_cast<uint32_t>(1000 + i));
        });
      });
      senders.emplace_back([&, s] {
        auto c = shared->client(direct[s]);
        sendStored(*c, 601, per, [&](int i) {
          const std::string id = "BACKLOG-O-" + std::to_string(static_cast<int>(s) * per + i);
          return frame(601, {"bob@T1", "Name bob"}, {{"MsgType", "0"}, {"MsgID", id}, {"Subject", subject}}, body,
                       static_cast<uint32_t>(1000 + i));
        });
      });
    }
    for (auto& t : senders) t.join();
  }
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  auto bob = shared->client("bob");
  bob->readSlowly(16 * 1024, kRate);
  wextest::PeakResident resident(login);
  const auto started = Clock::now();
  bob->send(frame(600, {}, {}, {}, 9));
  // Every pending notice is read before the count goes out.
  auto count = bob->next(600, Millis(120000));
  ASSERT_TRUE(count);
  ASSERT_EQ(1u, count->params_.size());
  EXPECT_EQ(std::to_string(2 * kEach), count->params_[0]);
  std::set<std::string> oneToOne, ofGroup;
  while (oneToOne.size() + ofGroup.size() < static_cast<std::size_t>(2 * kEach)) {
    auto n = bob->read(Millis(30000));
    ASSERT_TRUE(n) << oneToOne.size() << " + " << ofGroup.size() << " fetched; the connection "
                   << (bob->isOpen() ? "is open" : "ended");
    if (n->command_ == 800)
      oneToOne.insert(n->params_.at(0));
    else if (n->command_ == 804)
      ofGroup.insert(n->params_.at(2));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  resident.stop();
  EXPECT_EQ(static_cast<std::size_t>(kEach), oneToOne.size());
  EXPECT_EQ(static_cast<std::size_t>(kEach), ofGroup.size());
  EXPECT_TRUE(oneToOne.count("BACKLOG-O-0") && oneToOne.count("BACKLOG-O-" + std::to_string(kEach - 1)));
  EXPECT_TRUE(ofGroup.count("BACKLOG-G-0") && ofGroup.count("BACKLOG-G-" + std::to_string(kEach - 1)));
  EXPECT_LT(resident.growthKb(), 2 * kCapKb) << "KiB the login server took on for the slow client";
  ::testing::Test::RecordProperty("login_server_growth_kb", std::to_string(resident.growthKb()));
  ::testing::Test::RecordProperty("fetch_seconds", std::to_string(seconds));
  // Still the same connection.
  bob->send(frame(113, {}, {}, {}, 10));
  EXPECT_TRUE(bob->next(113, Millis(30000))) << "the slow client's connection was ended";
  EXPECT_EQ(wextest::readFilesBelow(shared->front->org->tree.file("bin/log/vologinserver"), std::size_t{1} << 24)
                .find("bytes wait unsent"),
            std::string::npos);
}
#endif

}  // namespace
}  // namespace msge2e
