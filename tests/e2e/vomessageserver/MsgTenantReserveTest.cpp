// Three tenants on one message server, two of them hung behind relays (a
// black hole each) with the default statement time-outs of 30 s: each hung
// tenant's lookups take its whole share of the handler threads before
// anything can tell it hangs (the stall period is made longer than the
// test), yet the third tenant's requests, lookups in its own database among
// them, are all answered meanwhile from the reserve, long before the hung
// statements time out.
#include <gtest/gtest.h>

#include "FlowRig.h"
#include "net/TcpRelay.h"

namespace msge2e {
namespace {

class MsgTenantReserveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& db = wextest::MariaDbFixture::instance();
    // The server reaches every database through both relays: the inner one
    // holds the second tenant's connections, the outer one the third's.
    second = new wextest::TestDatabase("resvb", true);
    third = new wextest::TestDatabase("resvc", true);
    inner = new wextest::TcpRelay(db.host(), static_cast<uint16_t>(db.port()));
    inner->only(second->name());
    outer = new wextest::TcpRelay("127.0.0.1", inner->port());
    outer->only(third->name());
    for (auto* tenant : {second, third})
      tenant->exec("REPLACE INTO hs_user (USER_ID, USER_LOGIN, USER_NAME, USER_STATUS, USER_DEPTID) VALUES "
                   "('ALICE', 'alice', 'Name alice', 1, 'D0'), ('BOB', 'bob', 'Name bob', 1, 'D0')");
    FlowOptions o;
    o.loginServer = false;
    o.messages.moreTenants = {{"T2", second->name()}, {"T3", third->name()}};
    // No statement time-outs of the tests' own: the default 30 s hold. The
    // stall period outlasts them: no hang is told, the shares stay whole.
    o.messages.systemIniOverrides = {
        {"DBServer", "127.0.0.1"}, {"DBPort", std::to_string(outer->port())}, {"DBPoolStallMs", "120000"}};
    // A pool per tenant of more connections than a tenant's share of the
    // handler threads, so a hung tenant's lookups can hold all its share.
    o.messages.extraSettings = {{"ConnPoolSize", "40"}};
    rig = new FlowRig(std::move(o));
    try {
      rig->start();
    } catch (const std::exception& e) {
      startError = e.what();
    }
  }
  static void TearDownTestSuite() {
    inner->resume();
    outer->resume();
    delete rig;
    delete outer;
    delete inner;
    delete third;
    delete second;
  }
  void SetUp() override { ASSERT_TRUE(startError.empty()) << startError; }

  static std::map<std::string, std::string> of(const std::string& tenant, const std::string& msgId) {
    return {{"_ssid_", tenant}, {"_userid_", "alice"}, {"_platform_", "1"}, {"_username_", "Name alice"},
            {"MsgID", msgId},   {"MsgType", "0"}};
  }
  static void send(KeepingClient& link, const std::string& tenant, const std::string& to, const std::string& msgId,
                   uint32_t sequence) {
    link.send(frame(601, {to + "@" + tenant, "Name"}, of(tenant, msgId), "body " + msgId, sequence));
  }
  static RequestPtr replyTo(KeepingClient& link, uint32_t sequence, Millis limit) {
    return link.next(601, limit, [sequence](const nio::RequestBuffer& r) { return r.sequence_ == sequence; });
  }

  inline static wextest::TestDatabase* second = nullptr;
  inline static wextest::TestDatabase* third = nullptr;
  inline static wextest::TcpRelay* inner = nullptr;
  inline static wextest::TcpRelay* outer = nullptr;
  inline static FlowRig* rig = nullptr;
  inline static std::string startError;
};

TEST_F(MsgTenantReserveTest, TwoHungTenantsLeaveTheThirdServed) {
  auto link = rig->loginLink();
  // Each tenant's road is made while its database answers: its sender's
  // records, and as many pooled connections as lookups run at once, so the
  // hung tenants' statements wait on live connections for their read
  // time-out, not on connects that give up after 5 s.
  uint32_t sequence = 1;
  for (const char* tenant : {kTenant, "T2", "T3"}) {
    send(*link, tenant, "bob", std::string("WARM-") + tenant, sequence);
    auto warm = replyTo(*link, sequence++, Millis(20000));
    ASSERT_TRUE(warm) << tenant;
    ASSERT_EQ(0, warm->flag_) << tenant;
    const uint32_t first = sequence;
    for (int i = 0; i < 40; ++i)
      send(*link, tenant, "nobody" + std::to_string(i), std::string("W-") + tenant + std::to_string(i), sequence++);
    for (uint32_t s = first; s < sequence; ++s) ASSERT_TRUE(replyTo(*link, s, Millis(20000))) << tenant;
  }

  inner->hold();
  outer->hold();
  // Every send of the hung tenants looks its receiver up in its directory
  // (none is cached): more of them than the whole handler pool has threads.
  constexpr uint32_t kHung = 60;
  for (uint32_t i = 0; i < kHung; ++i) {
    for (const char* tenant : {"T2", "T3"})
      send(*link, tenant, "ghost" + std::to_string(i), std::string("H-") + tenant + "-" + std::to_string(i),
           (tenant[1] == '2' ? 1000 : 2000) + i);
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return inner->heldConnections() > 0 && outer->heldConnections() > 0; }));

  // The first tenant's sends, each with its lookup in its own directory,
  // are answered meanwhile: a known receiver's stored, an unknown one's
  // refused as such. Within seconds, while the hung ones wait for 30 s.
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 20; ++i) {
    const bool known = i % 2 == 0;
    const std::string id = "FREE-" + std::to_string(i);
    send(*link, kTenant, known ? "bob" : "nobody" + std::to_string(i), id, 3000 + i);
    auto reply = replyTo(*link, 3000 + i, Millis(10000));
    ASSERT_TRUE(reply) << id << " answered while two tenants hang";
    if (known) EXPECT_EQ(0, reply->flag_) << id;
    else EXPECT_EQ(std::vector<std::string>{"201"}, reply->params_) << id;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25))
      << "well before the hung statements' time-out";
  EXPECT_GT(inner->heldConnections() + outer->heldConnections(), 0u) << "the two still hang";
}

}  // namespace
}  // namespace msge2e
