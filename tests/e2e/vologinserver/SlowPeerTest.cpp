// Peers that misbehave, as the login server in front of them sees it: a
// backend that sends a frame with a bad length, a file server that stops
// reading while clients upload to it, a status server that is away while
// frames for it come, and a stranger who sends a large frame before any
// login.
#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "RigFixture.h"
#include "core/Wait.h"

namespace e2e {
namespace {

class SlowPeerTest : public RigTest {};

// The link a frame with a bad length came on ends at once, and is reported
// like any link that fails: the requests that went out on it are answered
// 929 at once, not at the time-out, and new requests go to the backend's
// other live links.
TEST_F(SlowPeerTest, ABackendsBadFrameLengthFailsItsRequestsAtOnce) {
  RigOptions o;
  o.requestTimeoutMs = 120000;  // only the link's end can answer them
  START_RIG(o);
  // Clients on different threads: their requests leave on different links.
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(rig().loggedIn("1001050" + std::to_string(i), "T1", "1"));
  for (int i = 0; i < 4; ++i) clients[i]->send(frame(602, {"m"}, {}, {}, 100 + i));
  ASSERT_TRUE(rig().msg->waitCount(602, 4));
  const auto sent = rig().msg->frames(602);
  const int bad = sent[0].link;
  const auto sentAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig().msg->sendRaw(bad, std::string(8, '\0')));

  std::size_t failed = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string user = "1001050" + std::to_string(i);
    int link = -1;
    for (const auto& f : sent)
      if (header(*f.request, "_userid_") == user) link = f.link;
    if (link != bad) {
      EXPECT_TRUE(quiet(*clients[i])) << "a request on a live link was answered";
      continue;
    }
    auto r = clients[i]->read();
    ASSERT_TRUE(r) << "client " << i;
    EXPECT_EQ(std::vector<std::string>{"929"}, r->params_);
    EXPECT_EQ(100u + i, r->sequence_);
    ++failed;
  }
  EXPECT_GE(failed, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - sentAt, Millis(5000));
  // The next requests find live links and their answers.
  rig().msg->on(602, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"0"}); }));
  for (int i = 0; i < 4; ++i) {
    clients[i]->send(frame(602, {"again"}, {}, {}, 200 + i));
    nio::RequestBufferPtr r;
    while ((r = clients[i]->read()) && r->sequence_ != 200u + i) {
    }
    ASSERT_TRUE(r) << "client " << i;
    EXPECT_EQ(0, r->flag_);
  }
  for (const auto& f : rig().msg->frames(602)) {
    if (f.request->params_ == std::vector<std::string>{"again"}) {
      EXPECT_NE(bad, f.link);
    }
  }
}

// A file server that stops reading: the clients' blocks wait in the queue
// of its link, and a client with a MiB waiting there is no longer read (its
// own socket holds it back), so the login server holds little for it and
// no thread waits. Once the file server reads again, every block arrives,
// in order.
TEST_F(SlowPeerTest, UploadsToAFileServerThatStopsReadingAreHeldBackAtTheirClients) {
  START_RIG();
  constexpr int kClients = 4;
  constexpr int kBlocks = 384;  // 24 MiB each
  const std::string block(64 * 1024, 'u');
  std::vector<std::unique_ptr<FrameClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(rig().loggedIn("1001060" + std::to_string(i), "T1", "1"));
  const long before = rig().server->residentKb();
  rig().file->holdReads(true);
  std::atomic<int64_t> sentBlocks{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      FrameClient& c = *clients[i];
      c.send(frame(624, {}, {{"fguid", "G-UP" + std::to_string(i)}}, {}, 1));
      for (int b = 0; b < kBlocks; ++b) {
        c.send(frame(625, {std::to_string(b)}, {{"fguid", "G-UP" + std::to_string(i)}}, block, 2 + b));
        ++sentBlocks;
      }
    });
  }
  // The clients are held back: what they sent stops growing.
  int64_t seen = -1;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        const int64_t now = sentBlocks.load();
        if (now == seen) return true;
        seen = now;
        std::this_thread::sleep_for(Millis(500));
        return false;
      },
      Millis(60000)));
  EXPECT_LT(seen, kClients * kBlocks) << "nothing held the clients back";
  const long held = rig().server->residentKb();
  EXPECT_LT(held - before, 40L * 1024) << "KiB the login server took on while the file server did not read";
  EXPECT_TRUE(keepAlive(*rig().loggedIn("10010610", "T1", "1"), 7)) << "other clients are served meanwhile";

  rig().file->holdReads(false);
  for (auto& t : senders) t.join();
  ASSERT_TRUE(rig().file->waitCount(625, kClients * kBlocks, Millis(60000)));
  std::vector<int> next(kClients, 0);
  for (const auto& f : rig().file->frames(625)) {
    const int i = header(*f.request, "_userid_").back() - '0';
    ASSERT_TRUE(i >= 0 && i < kClients);
    EXPECT_EQ(std::to_string(next[i]++), f.request->params_.at(0)) << "client " << i;
  }
}

// The status server is away while notices of 1 MiB (their subjects) come
// for users who are not here and clients send it typing notices of 1 MiB:
// the login server holds no more than its bound for it, the oldest going
// first, and answers the clients' subscriptions (768) 929 at once. When
// the status server returns, its new link is handed what the bound kept as
// it reads it: more than the link's cap arrives, in order, and the link is
// not ended.
TEST_F(SlowPeerTest, FramesHeldForAStatusServerThatIsAwayAreBoundedAndHandedOverAsItReads) {
  constexpr long kWaitLimitKb = 24 * 1024;
  RigOptions o;
  o.settings = {{"LinkWaitLimit", std::to_string(kWaitLimitKb * 1024)}, {"LinkQueueLimit", std::to_string(8 << 20)}};
  START_RIG(o);
  auto client = rig().loggedIn("10010801", "T1", "1");
  rig().status->stop();
  // Until the server saw its links go, a subscription could still leave.
  uint32_t seq = 100;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        client->send(frame(768, {}, {}, "10010802;", ++seq));
        for (auto r = client->read(Millis(2000)); r; r = client->read(Millis(200)))
          if (r->command_ == 768 && r->sequence_ == seq) return r->params_ == std::vector<std::string>{"929"};
        return false;
      },
      Millis(10000)));

  wextest::PeakResident resident(*rig().server, Millis(10));
  constexpr int kEach = 60;
  const std::string mib(1 << 20, 's');
  for (int i = 0; i < kEach; ++i) {
    rig().msg->send(0, frame(800, {"M" + std::to_string(i)},
                             {{"_ssid_", "T1"}, {"_userid_", "10010899"}, {"_platform_", "1"}, {"Subject", mib},
                              {"n", std::to_string(i)}}));
    // A typing notice carries its body only: the number leads it.
    client->send(frame(128, {}, {{"Chater", "10010898@T1"}}, std::to_string(i) + ":" + mib, ++seq));
    client->send(frame(768, {}, {}, "10010802;", ++seq));
  }
  // A notice for the client here, behind the others on the message
  // server's link: once it arrives, the login server has taken every 800
  // before it, so none can reach the status server's new link unbounded.
  rig().msg->send(0, frame(800, {"MARK"},
                           {{"_ssid_", "T1"}, {"_userid_", "10010801"}, {"_platform_", "1"}, {"Subject", "mark"}}));
  // The client's last frames reached the server once its last subscription is answered.
  bool answered = false, marked = false;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        for (auto r = client->read(Millis(200)); r; r = client->read(Millis(200))) {
          if (r->command_ == 768 && r->sequence_ == seq) answered = true;
          if (r->command_ == 800 && !r->params_.empty() && r->params_[0] == "MARK") marked = true;
        }
        return answered && marked;
      },
      Millis(30000)));
  std::this_thread::sleep_for(Millis(200));
  resident.stop();
  EXPECT_LT(resident.growthKb(), kWaitLimitKb + 16 * 1024) << "KiB the login server took on for the status server";
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().logText().find("the oldest dropped") != std::string::npos; }));

  const std::size_t linksBefore = rig().status->acceptedLinks();
  rig().status->start();
  auto large = [&] { return rig().status->count(800) + rig().status->count(805); };
  std::size_t seen = 0;
  ASSERT_TRUE(wextest::waitUntil(
      [&] {
        const std::size_t now = large();
        if (now > 0 && now == seen) return true;
        seen = now;
        std::this_thread::sleep_for(Millis(500));
        return false;
      },
      Millis(30000)));
  // What the bound kept: the newest frames, about its size of them.
  EXPECT_GE(seen, static_cast<std::size_t>(kWaitLimitKb / 1024 - 4));
  EXPECT_LE(seen, static_cast<std::size_t>(kWaitLimitKb / 1024));
  for (const uint16_t command : {800, 805}) {
    std::vector<int> got;
    for (const auto& f : rig().status->frames(command))
      got.push_back(std::stoi(command == 800 ? header(*f.request, "n") : f.request->content_.substr(0, 8)));
    if (got.empty()) continue;
    std::string list;
    for (int n : got) list += std::to_string(n) + " ";
    SCOPED_TRACE(list);
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(kEach - static_cast<int>(got.size() - i), got[i]) << "command " << command << ": not the newest, in order";
  }
  EXPECT_EQ(rig().logText().find("bytes wait unsent"), std::string::npos) << "the status server's link was ended";
  EXPECT_EQ(rig().status->openLinks(), rig().status->acceptedLinks() - linksBefore) << "a link of the status server ended";
}

// Before a login a client may send no more than a login needs: a larger
// frame ends its connection; once logged in, it may send large frames.
TEST_F(SlowPeerTest, AFrameLargerThanALoginNeedsEndsAConnectionBeforeItsLogin) {
  START_RIG();
  auto stranger = rig().connect();
  // Its first bytes are enough: the length is refused before the rest comes.
  stranger->sendRaw(wextest::serializeFrame(frame(601, {"10010701"}, {}, std::string(1 << 20, 's'), 1)).substr(0, 4096));
  EXPECT_TRUE(stranger->waitClosed());
  auto c = rig().loggedIn("10010702", "T1", "1");
  c->send(frame(601, {"10010701"}, {}, std::string(1 << 20, 'c'), 2));
  auto got = rig().msg->take(601);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::size_t{1} << 20, got->request->content_.size());
}

}  // namespace
}  // namespace e2e
