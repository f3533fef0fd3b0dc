// The resolver of the outgoing links: addresses need no lookup, names are
// looked up side by side, one lookup per name shared by everyone who waits
// for it, and those who no longer want the answer are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "HostResolver.h"
#include "core/Gate.h"
#include "core/Wait.h"

namespace {

using TorvikServer::WexNetIO::HostResolver;
using boost::asio::ip::tcp;
using wextest::Gate;
using wextest::waitUntil;

// A name service of the test's own: each name answers 127.0.0.<n> once its
// gate opens (names without a gate at once), and counts its lookups.
class Names {
 public:
  Names() {
    HostResolver::instance().setLookup([this](const std::string& host, const std::string&,
                                              std::vector<tcp::endpoint>& out) {
      std::shared_ptr<Gate> gate;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++lookups_[host];
        const auto g = gates_.find(host);
        if (g != gates_.end()) gate = g->second;
      }
      if (gate) gate->wait();
      out.emplace_back(boost::asio::ip::make_address("127.0.0." + std::to_string(host.size())), 0);
      return boost::system::error_code();
    });
  }
  ~Names() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& g : gates_) g.second->open();
    HostResolver::instance().setLookup(nullptr);
  }

  std::shared_ptr<Gate> hold(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    return gates_[host] = std::make_shared<Gate>();
  }
  int lookups(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    return lookups_[host];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Gate>> gates_;
  std::map<std::string, int> lookups_;
};

// One asker: what it was told, and whether it still wants it.
struct Asker {
  std::atomic<bool> wanted{true};
  std::atomic<int> answers{0};
  std::mutex mutex;
  std::vector<tcp::endpoint> endpoints;

  std::size_t ask(const std::string& host, uint16_t port) {
    return HostResolver::instance().resolve(
        host, port, [this] { return wanted.load(); },
        [this](const boost::system::error_code& error, const std::vector<tcp::endpoint>& found) {
          EXPECT_FALSE(error);
          std::lock_guard<std::mutex> lock(mutex);
          endpoints = found;
          ++answers;
        });
  }
};

TEST(HostResolverTest, AnAddressIsAnsweredAtOnceWithoutALookup) {
  Names names;
  for (const std::string address : {"127.0.0.1", "::1", "10.1.2.3"}) {
    Asker a;
    EXPECT_EQ(0u, a.ask(address, 6664)) << address;
    ASSERT_EQ(1, a.answers.load()) << address << ": answered on the asking thread";
    ASSERT_EQ(1u, a.endpoints.size());
    EXPECT_EQ(boost::asio::ip::make_address(address), a.endpoints[0].address());
    EXPECT_EQ(6664, a.endpoints[0].port());
    EXPECT_EQ(0, names.lookups(address));
  }
}

TEST(HostResolverTest, ANameTheServiceHoldsHoldsNoOtherName) {
  Names names;
  auto silent = names.hold("silent.test");
  Asker held, other;
  held.ask("silent.test", 1);
  ASSERT_TRUE(waitUntil([&] { return names.lookups("silent.test") == 1; }));
  other.ask("other.test", 6665);
  ASSERT_TRUE(waitUntil([&] { return other.answers.load() == 1; })) << "held behind the silent name";
  EXPECT_EQ(boost::asio::ip::make_address("127.0.0.10"), other.endpoints.at(0).address());
  EXPECT_EQ(6665, other.endpoints.at(0).port());
  EXPECT_EQ(0, held.answers.load());
  silent->open();
  EXPECT_TRUE(waitUntil([&] { return held.answers.load() == 1; }));
}

// While the name stays unanswered its askers come and go (a link replaced
// by a new one): those that went are dropped, so what waits stays the
// links that are there, and the name is looked up once for all of them,
// each answered with its own port.
TEST(HostResolverTest, OneLookupPerNameForItsAskersAndThoseThatWentAreDropped) {
  Names names;
  auto gate = names.hold("shared.test");
  std::vector<std::unique_ptr<Asker>> rounds;
  for (int round = 0; round < 5; ++round) {
    for (auto& earlier : rounds) earlier->wanted = false;
    for (int link = 0; link < 3; ++link) {
      rounds.push_back(std::make_unique<Asker>());
      rounds.back()->ask("shared.test", static_cast<uint16_t>(7000 + link));
    }
    EXPECT_EQ(3u, HostResolver::instance().waitersOf("shared.test")) << "round " << round;
  }
  ASSERT_TRUE(waitUntil([&] { return names.lookups("shared.test") == 1; }));
  EXPECT_EQ(1u, HostResolver::instance().stats().running);
  gate->open();
  ASSERT_TRUE(waitUntil([&] { return HostResolver::instance().waitersOf("shared.test") == 0; }));
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    const bool last = i + 3 >= rounds.size();
    EXPECT_TRUE(waitUntil([&] { return rounds[i]->answers.load() == (last ? 1 : 0); })) << i;
    if (last) {
      EXPECT_EQ(7000 + static_cast<int>(i % 3), rounds[i]->endpoints.at(0).port());
    }
  }
  EXPECT_EQ(1, names.lookups("shared.test"));
}

// Names that wait for a lookup thread (every thread held) and whose askers
// all went before one was free are never looked up.
TEST(HostResolverTest, ANameWhoseAskersWentBeforeItsTurnIsNotLookedUp) {
  Names names;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::unique_ptr<Asker>> holders;
  // Held at the threads kept while idle (the tests before held fewer
  // names at once, so no more threads run).
  HostResolver::instance().setMaxThreads(HostResolver::kKeptThreads);
  for (std::size_t i = 0; i < HostResolver::kKeptThreads; ++i) {
    const std::string host = "busy" + std::to_string(i) + ".test";
    gates.push_back(names.hold(host));
    holders.push_back(std::make_unique<Asker>());
    holders.back()->ask(host, 1);
  }
  ASSERT_TRUE(waitUntil([&] { return HostResolver::instance().stats().running == HostResolver::kKeptThreads; }));
  Asker gone;
  gone.ask("gone.test", 1);
  EXPECT_EQ(1u, HostResolver::instance().stats().queued);
  gone.wanted = false;
  for (auto& g : gates) g->open();
  ASSERT_TRUE(waitUntil([&] { return HostResolver::instance().stats().queued == 0; }));
  ASSERT_TRUE(waitUntil([&] { return HostResolver::instance().stats().running == 0; }));
  EXPECT_EQ(0, names.lookups("gone.test"));
  EXPECT_EQ(0, gone.answers.load());
  HostResolver::instance().setMaxThreads(HostResolver::kDefaultMaxThreads);
}

// More names held than the threads kept while idle: each held one keeps a
// thread, and another starts for a name that waits, so it is answered.
TEST(HostResolverTest, NamesHeldOnEveryKeptThreadHoldNoOtherName) {
  Names names;
  std::vector<std::shared_ptr<Gate>> gates;
  std::vector<std::unique_ptr<Asker>> holders;
  for (std::size_t i = 0; i <= HostResolver::kKeptThreads; ++i) {
    const std::string host = "held" + std::to_string(i) + ".test";
    gates.push_back(names.hold(host));
    holders.push_back(std::make_unique<Asker>());
    holders.back()->ask(host, 1);
  }
  ASSERT_TRUE(waitUntil([&] { return HostResolver::instance().stats().running == HostResolver::kKeptThreads + 1; }))
      << HostResolver::instance().stats().running << " held lookups run, "
      << HostResolver::instance().stats().queued << " names wait";
  Asker other;
  other.ask("other.test", 6666);
  EXPECT_TRUE(waitUntil([&] { return other.answers.load() == 1; })) << "held behind the held names";
  for (auto& g : gates) g->open();
  for (auto& h : holders) EXPECT_TRUE(waitUntil([&] { return h->answers.load() == 1; }));
}

}  // namespace
