// Three tenants on one organisation server, two of them behind relays that
// hang (a black hole each) with the default statement time-outs of 30 s:
// their users' setting writes (226) take all the handler threads their
// shares allow before anything can tell their databases hang, yet the
// third tenant's logins and its own writes are answered within seconds.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/TcpRelay.h"
#include "rig/OrgLoginRig.h"

namespace {

using namespace orgrig;

// The next frame of the command, passing over notices; null after limit.
RequestPtr replyOf(FrameClient& c, uint16_t command, Millis limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto r = c.read(std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now()));
    if (r && r->command_ == command) return r;
  }
  return nullptr;
}

void writeSetting(FrameClient& c, int i) {
  c.send(frame(226, {"pc", "key" + std::to_string(i)}, {}, "value " + std::to_string(i),
               static_cast<uint32_t>(100 + i)));
}

TEST(OrgTenantReserve, TwoHungTenantsLeaveTheThirdsLoginsAndWritesAnswered) {
  const auto& db = wextest::MariaDbFixture::instance();
  wextest::TestDatabase second("oresb", true), third("oresc", true);
  // Every database is reached through both relays: the inner one holds the
  // second tenant's connections, the outer one the third's.
  wextest::TcpRelay inner(db.host(), static_cast<uint16_t>(db.port()));
  inner.only(second.name());
  wextest::TcpRelay outer("127.0.0.1", inner.port());
  outer.only(third.name());
  OrgRigOptions o;
  // More connections per tenant than a tenant's share of the handler
  // threads, so a hung tenant's writes can hold all its share; no
  // statement time-outs of the tests' own: the default 30 s hold.
  o.threads = 0;
  o.orgSettings = {{"ThreadNumber", "4"}, {"ConnPoolSize", "40"}};
  o.systemIni = {{"DBServer", "127.0.0.1"}, {"DBPort", std::to_string(outer.port())}};
  OrgLoginRig rig(o);
  rig.addTenant("T2", "Tenant two", second, "Show two");
  rig.addTenant("T3", "Tenant three", third, "Show three");
  rig.addUser({"U1", "alice", "pw"});
  for (int i = 0; i < 10; ++i) rig.addUser({"F" + std::to_string(i), "free" + std::to_string(i), "pw"});
  rig.addUser(second, {"U2", "bob", "pw"});
  rig.addUser(third, {"U3", "carol", "pw"});
  rig.start();
  auto alice = rig.loggedIn("alice", "pw");
  std::vector<std::unique_ptr<FrameClient>> hung;
  for (const auto& who : std::vector<std::pair<std::string, std::string>>{{"bob", "Tenant two"}, {"carol", "Tenant three"}}) {
    auto c = rig.client();
    auto in = rig.login(*c, who.first, "pw", 0, {}, "1", who.second);
    ASSERT_TRUE(in && in->flag_ == 0) << who.first;
    // The tenant's pool opens as many connections as writes run at once,
    // so its statements wait on live connections for their read time-out
    // once it hangs, not on connects that give up after 5 s.
    for (int i = 0; i < 40; ++i) writeSetting(*c, i);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(replyOf(*c, 226, Millis(20000))) << who.first << " " << i;
    hung.push_back(std::move(c));
  }

  inner.hold();
  outer.hold();
  for (auto& c : hung)
    for (int i = 0; i < 60; ++i) writeSetting(*c, 1000 + i);
  ASSERT_TRUE(wextest::waitUntil([&] { return inner.heldConnections() > 0 && outer.heldConnections() > 0; }));

  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 10; ++i) {
    auto c = rig.client();
    auto in = rig.login(*c, "free" + std::to_string(i), "pw");
    ASSERT_TRUE(in) << "login " << i << " answered while two tenants hang";
    EXPECT_EQ(0, in->flag_) << i;
    writeSetting(*alice, 2000 + i);
    auto written = replyOf(*alice, 226, Millis(10000));
    ASSERT_TRUE(written) << "write " << i << " answered while two tenants hang";
    EXPECT_EQ(0, written->flag_) << i;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25))
      << "well before the hung statements' time-out";
  EXPECT_GT(inner.heldConnections() + outer.heldConnections(), 0u) << "the two still hang";
  inner.resume();
  outer.resume();
}

}  // namespace
