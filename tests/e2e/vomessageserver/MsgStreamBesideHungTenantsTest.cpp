// Three tenants on one message server with the default statement
// time-outs (30 s): the databases of two of them, reached through a relay,
// hang (a black hole) while their senders keep sending, each send's
// receiver looked up in its own tenant's directory; the third tenant's
// paced stream, its receivers in its own database, is answered and
// delivered all the while, none of it refused. What the hung tenants hold
// (handler threads in lookups, database threads in claims and commits,
// their backlogs) must leave the third its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FlowRig.h"
#include "net/TcpRelay.h"

namespace msge2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kPairs = 20;
const char* const kHung[] = {"T2", "T3"};
constexpr const char* kHungTag = "mreserve";
// The healthy tenant's pace and how long it lasts: beside the hung
// tenants' senders, long enough for their lookups to take their shares of
// the handler threads and their messages their shares of the stage's
// database threads, well within the hung statements' 30 s.
constexpr double kRate = 2000;
constexpr auto kStream = std::chrono::seconds(4);
// Each hung tenant's senders, a second.
constexpr double kHungRate = 250;
constexpr uint32_t kHungSequence = 2000000;

std::string user(const char* kind, int i) { return kind + std::to_string(1000 + i); }

nio::ResponseBuffer oneToOne(const std::string& tenant, int pair, const std::string& msgId, uint32_t sequence) {
  return frame(601, {user("r", pair) + "@" + tenant, "Name"},
               identity(user("s", pair), "1", {{"_ssid_", tenant}, {"MsgType", "0"}, {"MsgID", msgId}}),
               std::string(64, 'm'), sequence);
}

class MsgStreamBesideHungTenantsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& db = wextest::MariaDbFixture::instance();
    relay = new wextest::TcpRelay(db.host(), static_cast<uint16_t>(db.port()));
    FlowOptions o;
    o.loginServer = false;
    for (const char* tenant : kHung) {
      hung.push_back(std::make_unique<wextest::TestDatabase>(kHungTag, true));
      o.messages.moreTenants.push_back({tenant, hung.back()->name()});
    }
    // Every statement passes the relay; only the hung tenants' connections
    // (whose handshake names their database) are held. The statement
    // time-outs, the shares and the threads are the defaults; each tenant's
    // pool holds 32 connections, as many as the handler pool has threads
    // (a pool smaller than a tenant's share would fail a hung tenant's
    // callers by its own stall rule before they took that share).
    relay->only(std::string("wt_") + kHungTag + "_");
    o.messages.extraSettings = {{"ThreadNumber", "0"}, {"ConnPoolSize", "32"}};
    o.messages.systemIniOverrides = {{"DBServer", "127.0.0.1"}, {"DBPort", std::to_string(relay->port())}};
    rig = new FlowRig(std::move(o));
    for (int i = 0; i < kPairs; ++i) {
      rig->directory.addUser(user("s", i));
      rig->directory.addUser(user("r", i));
    }
    try {
      rig->start();
      std::string rows;
      for (int i = 0; i < kPairs; ++i)
        for (const char* kind : {"s", "r"})
          rows += std::string(rows.empty() ? "" : ", ") + "('" + user(kind, i) + "', '" + user(kind, i) +
                  ".login', 'Name', 1, 'D0')";
      for (const auto& d : hung)
        d->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES " + rows);
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    relay->resume();
    delete rig;
    hung.clear();
    delete relay;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }
  void TearDown() override { relay->resume(); }

  inline static wextest::TcpRelay* relay = nullptr;
  inline static std::vector<std::unique_ptr<wextest::TestDatabase>> hung;
  inline static FlowRig* rig = nullptr;
  inline static std::string startError;
};

TEST_F(MsgStreamBesideHungTenantsTest, TwoHungTenantsLeaveAThirdsPacedStreamAnsweredAndDelivered) {
  auto link = std::make_unique<wextest::FrameClient>(rig->messages->port);
  link->send(wextest::makeEdgeLogin("LoginReserve", "2", "{RESERVE-1}", kEdgeKey));
  auto login = link->read();
  ASSERT_TRUE(login && login->command_ == 16 && login->flag_ == 0) << "the link is taken";

  // Every tenant stores before the hang: the hung tenants' pools hold live
  // connections (and one receiver of each is cached), the healthy one's
  // road is made.
  std::mutex m;
  std::set<std::string> answered, refused, delivered;
  std::size_t hungAnswers = 0;
  std::atomic<bool> stopReading{false};
  std::thread reader([&] {
    while (!stopReading.load()) {
      auto r = link->read(Millis(200));
      if (!r) continue;
      std::lock_guard<std::mutex> hold(m);
      if (r->command_ == 601 && r->sequence_ >= kHungSequence) {
        ++hungAnswers;
      } else if (r->command_ == 601 && !r->params_.empty()) {
        (r->flag_ == 0 ? answered : refused).insert(r->flag_ == 0 ? r->params_[0] : std::to_string(r->sequence_));
      } else if (r->command_ == 800 && !r->params_.empty()) {
        delivered.insert(r->params_[0]);
      }
    }
  });
  std::mutex sendMutex;
  auto send = [&](const nio::ResponseBuffer& f) {
    std::lock_guard<std::mutex> hold(sendMutex);
    link->send(f);
  };
  const std::vector<std::string> warm{"WARM-T1", "WARM-T2", "WARM-T3"};
  send(oneToOne(kTenant, 0, warm[0], 1));
  for (uint32_t t = 0; t < std::size(kHung); ++t) send(oneToOne(kHung[t], 0, warm[t + 1], kHungSequence + t));
  ASSERT_TRUE(wextest::waitUntil([&] {
    std::lock_guard<std::mutex> hold(m);
    return answered.count(warm[0]) && hungAnswers == std::size(kHung);
  }, Millis(30000))) << "every tenant stores before the hang";

  relay->hold();
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> hungSent{0};
  std::thread hungSenders([&] {
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kHungRate));
    for (auto due = Clock::now(); !stop.load(); due += interval) {
      std::this_thread::sleep_until(due);
      for (const char* tenant : kHung) {
        const uint32_t n = hungSent++;
        // Most receivers are not cached: their lookups wait in the hung
        // directory; the cached one's messages wait in the stage.
        send(oneToOne(tenant, static_cast<int>(n % kPairs), "HUNG-" + std::string(tenant) + "-" + std::to_string(n),
                      kHungSequence + 100 + n));
      }
    }
  });

  std::vector<std::string> ids;
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / kRate));
  const auto t0 = Clock::now();
  for (auto due = t0; Clock::now() - t0 < kStream; due += interval) {
    std::this_thread::sleep_until(due);
    ids.push_back("FREE-" + std::to_string(ids.size()));
    send(oneToOne(kTenant, static_cast<int>(ids.size() % kPairs), ids.back(), 10 + static_cast<uint32_t>(ids.size())));
  }
  stop = true;
  hungSenders.join();
  // Answered and delivered while the two databases still hang (their
  // statements end 30 s after the hang began).
  auto missing = [&](std::size_t& unanswered, std::size_t& undelivered) {
    unanswered = undelivered = 0;
    for (const std::string& id : ids) {
      unanswered += answered.count(id) == 0;
      undelivered += delivered.count(id) == 0;
    }
  };
  std::size_t unanswered = 0, undelivered = 0;
  const bool done = wextest::waitUntil(
      [&] {
        std::lock_guard<std::mutex> hold(m);
        missing(unanswered, undelivered);
        return (unanswered == 0 && undelivered == 0) || !refused.empty();
      },
      Millis(15000));
  {
    std::lock_guard<std::mutex> hold(m);
    missing(unanswered, undelivered);
    EXPECT_TRUE(done);
    EXPECT_EQ(0u, refused.size()) << "sends of the healthy tenant refused";
    EXPECT_EQ(0u, unanswered) << "of " << ids.size() << " not answered as sent";
    EXPECT_EQ(0u, undelivered) << "of " << ids.size() << " not delivered";
    // The load reached the case: the hung tenants' statements are held
    // meanwhile.
    EXPECT_GT(relay->heldConnections(), 1u);
    std::printf("healthy sends %zu; hung sends %u, %zu of them answered by the stream's end\n", ids.size(),
                hungSent.load(), hungAnswers);
  }
  ASSERT_GT(ids.size(), 6000u);

  // Once their databases answer again, every hung sender hears back.
  relay->resume();
  EXPECT_TRUE(wextest::waitUntil([&] {
    std::lock_guard<std::mutex> hold(m);
    return hungAnswers >= hungSent.load() + std::size(kHung);
  }, Millis(90000))) << "the hung tenants' senders are all answered";
  stopReading = true;
  reader.join();
}

}  // namespace
}  // namespace msge2e
