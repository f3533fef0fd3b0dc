// Requests before a login (an SMS login code, 35) are anybody's to send,
// through the real login server: while the SMS gateway does not answer, the
// organisation server keeps only its bound of them waiting for the handler
// threads, answers the rest 501 at once instead of queueing them for hours,
// and its memory stays within that bound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/SilentListener.h"
#include "rig/OrgLoginRig.h"

namespace {

using namespace orgrig;

TEST(OrgPreLoginBound, TenThousandRequestsBeforeALoginAreBoundedInCountAndBytes) {
  wextest::SilentListener gateway;
  OrgRigOptions o;
  o.orgSettings = {{"SmsSignUrl", "http://127.0.0.1:" + std::to_string(gateway.port()) + "/sms.php"},
                   {"SmsSignSecret", "abc123"},
                   // All come from one address: without its limit off, most
                   // would be answered 720 once run and never fill the queue.
                   {"SmsRequestsPerAddress", "0"}};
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
  EXPECT_TRUE(rig.orgLogged("the requests of no tenant hold their whole share"));
}

}  // namespace
