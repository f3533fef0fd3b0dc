// Requests before a login (an SMS login code, 35) are anybody's to send,
// through the real login server: while the SMS gateway does not answer, the
// organisation server keeps only its bound of them waiting for the handler
// threads, answers the rest 501 at once instead of queueing them for hours,
// and its memory stays within that bound. Meanwhile logins wait only with
// the requests of their own tenant: neither a silent SMS gateway nor one
// tenant's hung password check holds another's.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/FakeHttp.h"
#include "core/Gate.h"
#include "core/SilentListener.h"
#include "OrgClientSupport.h"

namespace {

using namespace orgrig;

// The settings of an SMS gateway that accepts and never answers, with no
// limit per address (every request comes from one).
std::vector<std::pair<std::string, std::string>> silentGateway(const wextest::SilentListener& gateway) {
  return {{"SmsSignUrl", "http://127.0.0.1:" + std::to_string(gateway.port()) + "/sms.php"},
          {"SmsSignSecret", "abc123"},
          {"SmsRequestsPerAddress", "0"}};
}

TEST(OrgPreLoginBound, TenThousandRequestsBeforeALoginAreBoundedInCountAndBytes) {
  wextest::SilentListener gateway;
  OrgRigOptions o;
  // All come from one address: without its limit off, most would be
  // answered 720 once run and never fill the queue.
  o.orgSettings = silentGateway(gateway);
  OrgLoginRig rig(o);
  rig.start();
  const long before = rig.org->residentKb();
  ASSERT_GT(before, 0);

  constexpr int kClients = 20;
  constexpr int kEach = 500;
  // 8 KiB each: 80 MB in all, which the organisation server must not hold.
  const std::string bulk(8 << 10, 'x');
  std::atomic<int> refused{0}, answered{0}, clientsDone{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto client = rig.client();
      for (int i = 0; i < kEach; ++i) {
        const std::string mobile = "139" + std::to_string(10000000 + c * kEach + i);
        client->send(frame(35, {kTenantName, mobile}, {}, bulk, static_cast<uint32_t>(i + 1)));
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      int mine = 0;
      while (mine < kEach && !stop && std::chrono::steady_clock::now() < deadline) {
        auto r = client->read(Millis(1000));
        if (!r) continue;
        ++mine;
        ++answered;
        if (r->flag_ == 1 && !r->params_.empty() && r->params_.back() == "501") ++refused;
      }
      ++clientsDone;
    });
  }
  long peak = before;
  while (clientsDone.load() < kClients && refused.load() < 8000) {
    peak = std::max(peak, rig.org->residentKb());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  peak = std::max(peak, rig.org->residentKb());
  const int refusedSoon = refused.load();
  // What waits or runs is answered once the gateway's time-outs come: not
  // waited for here.
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(refusedSoon, 8000) << "beyond the bound answered at once, not after the gateway's time-outs; "
                               << answered.load() << " answered in all";
  EXPECT_LT(peak - before, 40L << 10) << "KiB the waiting requests grew the organisation server by";
  EXPECT_TRUE(rig.orgLogged("the requests of no tenant asking for a code hold their whole share"));
}

TEST(OrgPreLoginBound, LoginsOfEveryTenantAreAnsweredWhileCodeRequestsFillTheirLane) {
  wextest::SilentListener gateway;
  wextest::TestDatabase second("oplbs", true);
  OrgRigOptions o;
  o.orgSettings = silentGateway(gateway);
  OrgLoginRig rig(o);
  rig.addTenant("T2", "Tenant two", second, "Show two");
  rig.addUser({"U1", "alice", "pw"});
  rig.addUser(second, {"U2", "bob", "pw"});
  rig.start();

  // More than may wait (2,000): the last are refused at once, so the lane
  // of the code requests is full when the logins come.
  constexpr int kClients = 6;
  constexpr int kEach = 400;
  std::vector<std::unique_ptr<FrameClient>> askers;
  for (int c = 0; c < kClients; ++c) {
    askers.push_back(rig.client());
    for (int i = 0; i < kEach; ++i)
      askers.back()->send(
          frame(35, {kTenantName, "139" + std::to_string(10000000 + c * kEach + i)}, {}, {}, static_cast<uint32_t>(i + 1)));
  }
  int refused = 0;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        for (auto& a : askers)
          while (auto r = a->read(Millis(20)))
            if (r->command_ == 35 && codeOf(r) == 501) ++refused;
        return refused >= 300;
      },
      Millis(60000)))
      << refused << " refused";

  auto same = rig.client();
  EXPECT_EQ(0, codeOf(rig.login(*same, "alice", "pw"))) << "a login of the tenant whose users ask for codes";
  auto other = rig.client();
  EXPECT_EQ(0, codeOf(rig.login(*other, "bob", "pw", 0, {}, "1", "Tenant two"))) << "a login of another tenant";
  auto unknown = rig.client();
  EXPECT_EQ(262, codeOf(rig.login(*unknown, "nobody", "pw", 0, {}, "1", "No such tenant")))
      << "a name of no known tenant is answered too";
}

TEST(OrgPreLoginBound, ATenantsHungPasswordCheckHoldsOnlyItsOwnLogins) {
  wextest::FakeHttp web;
  wextest::Gate verdict;
  std::atomic<int> asked{0};
  web.post("/verify", [&](const wextest::HttpRequest&, wextest::HttpResponse& res) {
    ++asked;
    verdict.wait();
    res.setContent("<result><msg>m</msg><status>1</status></result>", "text/xml");
  });
  wextest::TestDatabase second("oplbh", true);
  OrgRigOptions o;
  // One handler thread per lane (the share follows the machine's
  // processors otherwise): the first hung check holds the lane's share.
  o.systemIni = {{"TenantThreadShare", "1"}};
  OrgLoginRig rig(o);
  rig.addTenant("T2", "Tenant two", second, "Show two");
  rig.setTenantSetting(second, "pwdcheck", "3");
  rig.setTenantSetting(second, "pwdcheck_url", web.url("/verify"));
  constexpr int kHung = 8;
  std::vector<User> bobs;
  for (int i = 0; i < kHung; ++i) bobs.push_back({"B" + std::to_string(i), "bob" + std::to_string(i), "pw"});
  rig.addUsers(second, bobs);
  rig.addUser({"U1", "alice", "pw"});
  rig.start();

  // Their checks wait for the web server (its time-out 30 s), which
  // answers only once the test opens it; the rest of them wait behind.
  std::vector<std::unique_ptr<FrameClient>> waiting;
  for (int i = 0; i < kHung; ++i) {
    waiting.push_back(rig.client());
    waiting.back()->send(frame(8, {"bob" + std::to_string(i), "Tenant two", "1", "pw", "0", "0", "", "pc-app"}, {}, {},
                               static_cast<uint32_t>(10 + i)));
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return asked.load() >= 1; }));

  auto alice = rig.client();
  EXPECT_EQ(0, codeOf(rig.login(*alice, "alice", "pw"))) << "another tenant's login, while the checks hang";
  EXPECT_EQ(1, asked.load()) << "the hung tenant's share was held meanwhile";
  verdict.open();
  for (int i = 0; i < kHung; ++i)
    EXPECT_EQ(0, codeOf(readCommand(*waiting[static_cast<std::size_t>(i)], 8, Millis(60000))))
        << "bob" << i << " once his tenant's check answers";
}

}  // namespace
