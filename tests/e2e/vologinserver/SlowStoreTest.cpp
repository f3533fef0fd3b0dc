// A client whose tenant's store is slow, on real servers: the real login
// server in front of the real organisation and message servers, the
// tenant's database reached through a relay that holds it. The client
// sends messages of 1 MiB far faster than the store answers: the login
// server keeps no more than its bound of that client's requests awaiting
// replies (and of each only what its answer needs), answers the rest 929 at
// once, and stores again once the database answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "MessageServerRig.h"
#include "MsgLoginFront.h"
#include "core/Wait.h"
#include "net/TcpRelay.h"

namespace msge2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kRequestLimitKb = 8 * 1024;
constexpr int kSends = 80;

TEST(SlowStoreTest, AClientFasterThanItsStoreIsAnswered929BeyondItsBoundAndHoldsNoMore) {
  const auto& db = wextest::MariaDbFixture::instance();
  wextest::TcpRelay relay(db.host(), static_cast<uint16_t>(db.port()));
  MsgRigOptions m;
  m.extraSettings = {{"LogLevel", "3"}};
  m.systemIniOverrides = {{"DBServer", "127.0.0.1"},
                          {"DBPort", std::to_string(relay.port())},
                          {"DBReadTimeout", "2"},
                          {"DBWriteTimeout", "2"}};
  MessageServerRig messages(m);
  relay.only(messages.tenant.name());
  ASSERT_NO_THROW(messages.start());
  FakeDirectory directory;
  for (const char* u : {"alice", "bob"}) directory.addUser(u);
  LoginFront::writeUsers(messages, directory);
  e2e::LoginFrontOptions o;
  o.listed = {{"5", messages.port}};
  for (const auto& u : directory.users()) o.users.push_back({u.second.id, u.second.login, u.second.name});
  o.loginSettings = {{"ClientRequestLimit", std::to_string(kRequestLimitKb * 1024)}};
  std::unique_ptr<e2e::LoginFront> front;
  ASSERT_NO_THROW(front = std::make_unique<e2e::LoginFront>(o));
  wextest::ServerProcess& login = *front->org->logins.at(0);
  auto alice = front->client("alice");

  const std::string body(1 << 20, 'm');
  auto send = [&](uint32_t sequence) {
    alice->send(frame(601, {"bob@T1", "Name bob"},
                      {{"MsgType", "0"}, {"MsgID", "STALL-" + std::to_string(sequence)}}, body, sequence));
  };
  auto answer = [&](uint32_t sequence, Millis limit) {
    return alice->next(601, limit, [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  };
  // The tenant's road is made while its database answers.
  send(1);
  auto warm = answer(1, Millis(20000));
  ASSERT_TRUE(warm);
  ASSERT_EQ(0, warm->flag_);

  relay.hold();
  wextest::PeakResident resident(login, Millis(10));
  const auto sentAt = Clock::now();
  for (int i = 0; i < kSends; ++i) send(static_cast<uint32_t>(100 + i));
  // In the order they come.
  int busy = 0, others = 0;
  Clock::duration firstBusy = Clock::duration::max();
  std::set<uint32_t> answered;
  while (answered.size() < static_cast<std::size_t>(kSends)) {
    auto r = alice->next(601, Millis(60000));
    ASSERT_TRUE(r) << answered.size() << " answered";
    if (r->sequence_ < 100 || !answered.insert(r->sequence_).second) continue;
    ASSERT_EQ(1u, r->params_.size());
    if (r->flag_ == 1 && r->params_[0] == "929") {
      ++busy;
      firstBusy = std::min(firstBusy, Clock::now() - sentAt);
    } else {
      ++others;
    }
  }
  resident.stop();
  EXPECT_GE(busy, kSends - static_cast<int>(kRequestLimitKb / 1024) - 2) << others << " not refused";
  EXPECT_GE(others, 1) << "nothing reached the store";
  EXPECT_LT(firstBusy, std::chrono::seconds(2)) << "the refusals waited for the store's time-out";
  EXPECT_LT(resident.growthKb(), kRequestLimitKb + 24 * 1024) << "KiB the login server took on";
  ::testing::Test::RecordProperty("login_server_growth_kb", std::to_string(resident.growthKb()));

  relay.resume();
  send(500);
  auto again = answer(500, Millis(30000));
  ASSERT_TRUE(again);
  EXPECT_EQ(0, again->flag_) << "the client is served again once its store answers";
}

}  // namespace
}  // namespace msge2e
