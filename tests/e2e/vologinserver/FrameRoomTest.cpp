// Logged-in clients of the real login server that send the head of a large
// frame and then trickle the rest hold the room for partial frames only for
// the frame-room time: then they are ended and give it back, and a client
// whose whole frame waited for room meanwhile is answered. The wait is the
// server's, not the client's: the idle check, shorter than that time here,
// does not end it.
#include <atomic>
#include <string>
#include <thread>

#include "RigFixture.h"

namespace e2e {
namespace {

class FrameRoomTest : public RigTest {};

TEST_F(FrameRoomTest, ClientsThatTrickleAFrameAreEndedAndTheOneWaitingForRoomIsAnswered) {
  const std::string body(512 * 1024, 'f');
  auto bytesOf = [&](const std::string& who, uint32_t sequence) {
    return wextest::serializeFrame(frame(602, {who}, {}, body, sequence));
  };
  const std::string one = bytesOf("slow1", 1), two = bytesOf("slow2", 2), waiting = bytesOf("waiting", 3);
  RigOptions o;
  // Room for the two slow frames, none for a third; the waiting one waits
  // past two idle periods, so an idle check surely comes meanwhile.
  o.settings = {{"FrameBufferLimit", std::to_string(one.size() + two.size())}, {"FrameRoomSeconds", "3"}};
  o.env = {"WEX_TEST_IDLE_CHECK_MS=1000"};
  o.heartbeatMs = 100;
  START_RIG(o);
  rig().msg->on(602, FakePeer::answer([](const nio::RequestBuffer& r) { return FakePeer::replyTo(r, {"ok"}); }));
  auto slow1 = rig().loggedIn("10010201", "T1", "1");
  auto slow2 = rig().loggedIn("10010202", "T1", "1");
  auto client = rig().loggedIn("10010203", "T1", "1");

  // The heads of the two slow frames, each behind a keep-alive in the same
  // write: its answer tells that the server read the head's length, which
  // takes the room. Then a byte every tenth of the idle period: never idle,
  // never whole.
  constexpr std::size_t kHead = 100 * 1024;
  const std::string keepAlive = wextest::serializeFrame(frame(113, {}, {}, {}, 8));
  for (auto* slow : {slow1.get(), slow2.get()}) {
    slow->sendRaw(keepAlive + (slow == slow1.get() ? one : two).substr(0, kHead));
    auto alive = slow->read(Millis(10000));
    ASSERT_TRUE(alive && alive->command_ == 113);
  }
  std::atomic<bool> stop{false};
  auto trickle = [&stop](wextest::FrameClient& c, const std::string& bytes) {
    for (std::size_t at = kHead; !stop.load() && at < bytes.size(); ++at) {
      try {
        c.sendRaw(bytes.substr(at, 1));
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(Millis(100));
    }
  };
  std::thread t1(trickle, std::ref(*slow1), std::cref(one)), t2(trickle, std::ref(*slow2), std::cref(two));
  client->sendRaw(waiting);

  auto answer = client->read(Millis(15000));
  // Still served: it was not ended as idle while it waited.
  client->send(frame(602, {"again"}, {}, {}, 4));
  auto again = client->read(Millis(10000));
  const bool slowEnded = slow1->waitClosed(Millis(10000)) && slow2->waitClosed(Millis(10000));
  stop = true;
  t1.join();
  t2.join();
  ASSERT_TRUE(answer) << "the client that waited for room was not answered";
  EXPECT_EQ(602, answer->command_);
  EXPECT_EQ(3u, answer->sequence_);
  EXPECT_TRUE(slowEnded) << "a client that trickles kept its room";
  for (const auto& f : rig().msg->frames(602)) EXPECT_NE('s', f.request->params_.at(0)[0]) << "a trickled frame went on";
  ASSERT_TRUE(again) << "the client that waited for room was ended\n" << rig().logText();
  EXPECT_EQ(4u, again->sequence_);
}

}  // namespace
}  // namespace e2e
