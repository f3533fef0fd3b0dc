// Peers that misbehave, as the login server in front of them sees it: a
// backend that sends a frame with a bad length, a file server that stops
// reading while clients upload to it, and a stranger who sends a large
// frame before any login.
#include <atomic>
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
