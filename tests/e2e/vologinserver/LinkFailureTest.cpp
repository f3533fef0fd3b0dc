// A backend that dies under load, as the login server in front of it sees
// it: the requests it had taken are answered 929 as soon as their link
// closes, requests for it while it is away are answered 929 at once, and
// once it is back the next reconnection serves clients again. The real
// organisation server on the private MariaDB, killed with SIGKILL.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rig/OrgLoginRig.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using orgrig::Millis;

constexpr int kUsers = 16;
const char* const kPassword = "secret";

std::string userLogin(int i) { return "user" + std::to_string(i); }

// One login's fate, as its client saw it.
struct Outcome {
  Clock::time_point sent;
  Clock::time_point answered;
  bool answeredAtAll = false;
  bool ok = false;
  std::vector<std::string> params;
};

// Logs one user in on a new connection; the answer, or none within the wait.
Outcome loginOnce(orgrig::OrgLoginRig& rig, int user, uint32_t sequence, Millis wait) {
  Outcome o;
  auto c = rig.client();
  o.sent = Clock::now();
  c->send(orgrig::frame(8, {userLogin(user), orgrig::kTenantName, "1", kPassword, "0", "0", "", "pc-app"}, {}, {},
                        sequence));
  auto reply = c->read(wait);
  o.answered = Clock::now();
  if (!reply) return o;
  o.answeredAtAll = true;
  o.ok = reply->command_ == 8 && reply->flag_ == 0;
  o.params = reply->params_;
  return o;
}

bool is929(const Outcome& o) { return o.answeredAtAll && !o.ok && o.params == std::vector<std::string>{"929"}; }

TEST(LinkFailureTest, TheOrganisationServerKilledUnderLoginsIsAnsweredAtOnceAndBackAfterItsRestart) {
  orgrig::OrgRigOptions options;
  options.threads = 4;
  orgrig::OrgLoginRig rig(options);
  for (int i = 0; i < kUsers; ++i) rig.addUser({"U" + std::to_string(i), userLogin(i), kPassword});
  try {
    rig.start();
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }

  // Clients log in one after another on their own threads until told to
  // stop; every login is answered by some time, none waits for the edge
  // request's time-out (three minutes).
  std::atomic<bool> stop{false};
  std::atomic<int> succeeded{0};
  std::mutex outcomesMutex;
  std::vector<Outcome> outcomes;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (uint32_t n = 0; !stop.load(); ++n) {
        Outcome o = loginOnce(rig, t * 2 + static_cast<int>(n % 2), 1000 + n, Millis(5000));
        if (o.ok) ++succeeded;
        std::lock_guard<std::mutex> lock(outcomesMutex);
        outcomes.push_back(std::move(o));
      }
    });
  }
  ASSERT_TRUE(wextest::waitUntil([&] { return succeeded.load() >= 50; }, Millis(20000)));

  const Clock::time_point killed = Clock::now();
  rig.org->signal(SIGKILL);
  // While it is away, every login gets its 929 at once.
  ASSERT_TRUE(wextest::waitUntil([&] { return !rig.org->running(); }, Millis(5000)));
  for (int i = 0; i < 5; ++i) {
    const Outcome away = loginOnce(rig, i, 50 + static_cast<uint32_t>(i), Millis(5000));
    EXPECT_TRUE(is929(away)) << "login " << i << " while the organisation server is away";
    EXPECT_LT(away.answered - away.sent, Millis(1000));
  }
  stop = true;
  for (auto& c : clients) c.join();

  std::size_t refused = 0;
  for (const Outcome& o : outcomes) {
    ASSERT_TRUE(o.answeredAtAll) << "a login went unanswered";
    if (o.ok) continue;
    ASSERT_TRUE(is929(o));
    ++refused;
    // Pending at the kill, or sent after it: answered within a second of
    // the kill or of its sending.
    EXPECT_LT(o.answered - std::max(o.sent, killed), Millis(1000));
  }
  EXPECT_GT(refused, 0u);

  // Back: the login server links again at its next reconnection (the rig
  // shortens the period to 200 ms), and logins succeed again.
  rig.restartOrg();
  bool back = false;
  const Clock::time_point restarted = Clock::now();
  while (!back && Clock::now() - restarted < std::chrono::seconds(15)) {
    const Outcome o = loginOnce(rig, 0, 90, Millis(5000));
    ASSERT_TRUE(o.answeredAtAll);
    back = o.ok;
    if (!back) {
      EXPECT_TRUE(is929(o));
      std::this_thread::sleep_for(Millis(50));
    }
  }
  EXPECT_TRUE(back) << "logins did not succeed after the organisation server came back";
}

}  // namespace
}  // namespace e2e
