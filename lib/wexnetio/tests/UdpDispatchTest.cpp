/*
 * Drives a UDP endpoint over real loopback sockets and checks what its handlers see and what comes
 * back. The fixture opens the endpoint on a port picked by the system, and Datagrams sockets play
 * the remote peers. A request travels from a peer's sendTo through the endpoint to the function
 * set in Router, which echoes it or just adds it to the shared Recorder. Handlers run on other
 * threads, so the tests wait on the Recorder or on the peer's receive before checking. Router and
 * the UdpDispatch limits are reached through static calls and outlive a test, so TearDown resets
 * both.
 */
#include "wexnetio/UdpDispatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <boost/system/system_error.hpp>

#include "NetTestHelpers.h"
#include "core/Gate.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/ParseRequestData.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;
using wextest::makeFrame;
using wextest::Millis;
using wextest::Recorder;
using wextest::Router;
using wextest::waitUntil;

constexpr uint16_t kEcho = 8;
constexpr uint16_t kRecord = 20;
constexpr uint16_t kHeld = 21;  // a blocking handler

// A plain UDP socket on 127.0.0.1 (or the any address) for the tests' side.
class Datagrams {
 public:
  explicit Datagrams(bool anyAddress = false) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays 0 from the zero initialisation, so bind picks a free one, which getsockname
    // reads back below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = anyAddress ? htonl(INADDR_ANY) : htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Datagrams() { ::close(fd_); }
  uint16_t port() const { return port_; }
  void sendTo(uint16_t port, const std::string& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // One datagram, or "" after the time-out.
  std::string receive(Millis timeout = Millis(5000)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    // Larger than any UDP payload over IPv4, so a datagram is never cut short here. An empty
    // datagram gives the same "" as a time-out.
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

RequestBufferPtr parse(const std::string& datagram) {
  ParseRequestData parser(Utils::instance());
  parser.parse(datagram.data(), datagram.size());
  return parser.request();
}

class UdpDispatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wextest::startIoPools(0);
    Router::install({0, kEcho, kRecord});
    // kHeld is registered as blocking so that its jobs go to the handler threads, where they can
    // be held up without stopping the reading of datagrams.
    Router::install({kHeld}, kHandlerTypePassive, kHandlerBlocking);
  }
  void SetUp() override {
    // The handler holds its own shared_ptr to the recorder rather than this, so a call that runs
    // late does not reach into a destroyed fixture.
    auto recorder = recorder_;
    Router::set([recorder](const RequestBufferPtr& r) {
      if (r->command_ == kEcho) {
        r->udpDispatch_->sendBundleMessage(wextest::echoOf(r), r->endpoint_.address().to_string(),
                                           r->endpoint_.port());
      }
      recorder->add(r);
    });
  }
  void TearDown() override {
    Router::set(nullptr);
    UdpDispatch::setLimits(0, 0);
  }

  UdpDispatchPtr open(bool asyncMode) {
    NetIO::instance().udpDispatch(0, asyncMode);
    auto endpoint = NetIO::instance().udpEndpoint();
    port_ = endpoint->localPort();
    return endpoint;
  }

  std::shared_ptr<Recorder> recorder_ = Recorder::create();
  uint16_t port_ = 0;
};

TEST_F(UdpDispatchTest, RepliesReachEachSender) {
  auto endpoint = open(true);
  Datagrams alice, bob;
  alice.sendTo(port_, wextest::serializeFrame(makeFrame(kEcho, {"alice"}, {}, "", 0, 1)));
  bob.sendTo(port_, wextest::serializeFrame(makeFrame(kEcho, {"bob"}, {}, "", 0, 2)));
  auto forAlice = parse(alice.receive());
  auto forBob = parse(bob.receive());
  EXPECT_EQ(forAlice->params_, std::vector<std::string>{"alice"});
  EXPECT_EQ(forBob->params_, std::vector<std::string>{"bob"});
  ASSERT_TRUE(recorder_->waitCount(2));
  // The two senders may be handled in either order, so the expected port is chosen by the name in
  // params_ and not by index.
  for (const auto& r : recorder_->all()) {
    EXPECT_EQ(r->endpoint_.port(), r->params_[0] == "alice" ? alice.port() : bob.port());
    EXPECT_EQ(r->endpoint_.address().to_string(), "127.0.0.1");
    EXPECT_EQ(r->udpDispatch_, endpoint);
    EXPECT_FALSE(r->connection_);
  }
  EXPECT_EQ(endpoint->ip(), "0.0.0.0");
  EXPECT_EQ(endpoint->port(), 0);
  EXPECT_TRUE(endpoint->isIpv4());
  EXPECT_FALSE(endpoint->isIpv6());
  EXPECT_FALSE(endpoint->isMulticast());
}

TEST_F(UdpDispatchTest, DatagramIsOneFrameWhateverItsLengthField) {
  open(true);
  Datagrams client;
  const std::string body(50, 'b');
  std::string datagram = wextest::serializeFrame(makeFrame(kRecord, {"p"}, {}, body));
  // The first four bytes are the big-endian length field: 0x00001388 is 0x13 * 256 + 0x88 = 4864 +
  // 136 = 5000, far more than the datagram holds. The body must still arrive whole, because the
  // datagram's own size sets the end of the frame.
  datagram[0] = 0;
  datagram[1] = 0;
  datagram[2] = 0x13;  // 5000
  datagram[3] = static_cast<char>(0x88);
  client.sendTo(port_, datagram);
  ASSERT_TRUE(recorder_->waitCount(1));
  EXPECT_EQ(recorder_->all()[0]->state_, kRequestStateComplete);
  EXPECT_EQ(recorder_->all()[0]->content_, body);
}

TEST_F(UdpDispatchTest, BadDatagramsNeverStopTheEndpoint) {
  open(false);  // strand mode: handlers in arrival order
  Datagrams client;
  // Longer than 4096 bytes: dropped. Exactly 4096: taken.
  client.sendTo(port_, wextest::serializeFrame(makeFrame(kRecord, {"long"}, {}, std::string(5000, 'x'))));
  auto fits = makeFrame(kRecord, {"fits"}, {}, "");
  // Measures the overhead with a trial body: if 4000 bytes of body made a 4040-byte frame, room
  // would be 56 and a body of 4056 would give exactly 4096. The ASSERT below confirms that the
  // overhead does not change with the body length.
  const std::size_t room = 4096 - wextest::serializeFrame(
                                      makeFrame(kRecord, {"fits"}, {}, std::string(4000, 'y')))
                                      .size();
  fits = makeFrame(kRecord, {"fits"}, {}, std::string(4000 + room, 'y'));
  const std::string exact = wextest::serializeFrame(fits);
  ASSERT_EQ(exact.size(), 4096u);
  client.sendTo(port_, exact);
  // Shorter than a header: the default handler, as an error.
  client.sendTo(port_, "tiny");
  // An unknown cipher: its command's handler, as an error.
  std::string unknown = wextest::serializeFrame(makeFrame(kRecord, {"x"}));
  unknown[13] = 9;
  client.sendTo(port_, unknown);
  ASSERT_TRUE(recorder_->waitCount(3));
  auto all = recorder_->all();
  // Arrival order is kept, so finding "fits" first also proves that the over-long datagram reached
  // no handler.
  EXPECT_EQ(all[0]->params_, std::vector<std::string>{"fits"});
  EXPECT_EQ(all[0]->state_, kRequestStateComplete);
  EXPECT_EQ(all[1]->command_, 0);
  EXPECT_EQ(all[1]->state_, kRequestStateError);
  EXPECT_EQ(all[2]->command_, kRecord);
  EXPECT_EQ(all[2]->state_, kRequestStateError);
  EXPECT_TRUE(all[2]->params_.empty());
  // Still serving.
  client.sendTo(port_, wextest::serializeFrame(makeFrame(kEcho, {"alive"})));
  EXPECT_EQ(parse(client.receive())->params_, std::vector<std::string>{"alive"});
}

TEST_F(UdpDispatchTest, StrandModeKeepsArrivalOrderOneAtATime) {
  open(false);
  std::atomic<int> running{0}, maxRunning{0};
  wextest::Route route([&](const RequestBufferPtr& r) {
    // Records the highest number of handlers seen running together. On failure
    // compare_exchange_weak reloads seen, so the loop stops once maxRunning is at least now.
    const int now = ++running;
    int seen = maxRunning.load();
    while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
    }
    // The pause widens the window in which a second handler would overlap and raise the maximum
    // above 1.
    std::this_thread::sleep_for(Millis(3));
    --running;
    recorder_->add(r);
  });
  Datagrams client;
  for (uint32_t i = 1; i <= 10; ++i)
    client.sendTo(port_, wextest::serializeFrame(makeFrame(kRecord, {}, {}, "", 0, i)));
  ASSERT_TRUE(recorder_->waitCount(10));
  auto all = recorder_->all();
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(all[i]->sequence_, i + 1);
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST_F(UdpDispatchTest, EncipheredDatagramsRoundTrip) {
  open(true);
  Datagrams client;
  for (uint8_t cipher : {kCipherAes256Ecb, kCipherSm4Ecb}) {
    // The explicit length of 12 keeps both zero bytes (6 + 1 + 4 + 1). A body ending in zero shows
    // that removing the cipher's padding does not eat content.
    const std::string body("binary\0body\0", 12);
    client.sendTo(port_, wextest::serializeFrame(makeFrame(kEcho, {"c"}, {}, body, cipher)));
    auto reply = parse(client.receive());
    EXPECT_EQ(reply->state_, kRequestStateComplete);
    EXPECT_EQ(reply->cipher_, cipher);
    EXPECT_EQ(reply->content_, body);
  }
}

TEST_F(UdpDispatchTest, SendMessageAddressing) {
  auto endpoint = open(true);
  Datagrams target(true);
  // A text that is no address goes to the IPv4 any address, which is this host.
  EXPECT_EQ(endpoint->sendMessage("hello", "not an address", target.port()), 5u);
  EXPECT_EQ(target.receive(), "hello");
  EXPECT_EQ(endpoint->sendMessage("v4", "127.0.0.1", target.port()), 2u);
  EXPECT_EQ(target.receive(), "v4");
  // The counter may still be above zero when the target already has the bytes, so this waits
  // rather than checking once.
  EXPECT_TRUE(waitUntil([&] { return endpoint->outStandingBufferSize().load() == 0; }));
}

TEST_F(UdpDispatchTest, FailedSendClosesTheEndpoint) {
  auto endpoint = open(true);
  // An IPv6 destination cannot be reached from the IPv4 socket.
  endpoint->sendMessage("x", "::1", 9);
  Datagrams client;
  // The send fails asynchronously, so early probes may still be answered. Each round sends a new
  // one and passes when no echo comes within 50 ms and the socket is closed.
  EXPECT_TRUE(waitUntil([&] {
    client.sendTo(port_, wextest::serializeFrame(makeFrame(kEcho, {"probe"})));
    return client.receive(Millis(50)).empty() && !endpoint->socket().is_open();
  }));
}

TEST_F(UdpDispatchTest, PortInUseThrowsNamingBind) {
  auto endpoint = open(true);
  try {
    NetIO::instance().udpDispatch(port_, true);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
  }
  // The endpoint already open stays.
  EXPECT_EQ(NetIO::instance().udpEndpoint(), endpoint);
}

// Datagrams anyone may send: no more blocking jobs than the bound wait for
// the handler threads (the rest are dropped, as UDP may drop any), and no
// more bytes than the bound wait for the socket.
TEST_F(UdpDispatchTest, PostedJobsAndUnsentBytesAreBounded) {
  UdpDispatch::setLimits(3, 1000);
  auto endpoint = open(true);
  wextest::Gate held;
  std::atomic<int> entered{0};
  auto recorder = recorder_;
  Router::set([&, recorder](const RequestBufferPtr& r) {
    if (r->command_ == kHeld) {
      ++entered;
      held.wait();
    }
    recorder->add(r);
  });
  Datagrams client;
  for (int i = 0; i < 10; ++i) client.sendTo(port_, wextest::serializeFrame(makeFrame(kHeld, {std::to_string(i)})));
  // Datagrams are read one after another: once this one, handled where it
  // is read, is in, the ten before it have been dispatched.
  client.sendTo(port_, wextest::serializeFrame(makeFrame(kRecord, {"marker"})));
  ASSERT_TRUE(recorder_->waitCount(1));
  // All three wait at the gate together, so the bound of 3 covers jobs that have started but not
  // finished, not merely queued ones.
  ASSERT_TRUE(waitUntil([&] { return entered.load() == 3; }));
  held.open();
  ASSERT_TRUE(recorder_->waitCount(4));
  EXPECT_EQ(3, entered.load()) << "seven datagrams past the bound were not handled";

  Datagrams target;
  // With a bound of 1000 bytes, 1500 is refused whole and 0 returned, while 500 fits. The target
  // then reads the y bytes first, so nothing of the refused message was sent.
  EXPECT_EQ(0u, endpoint->sendMessage(std::string(1500, 'x'), "127.0.0.1", target.port()))
      << "more than may wait for the socket";
  EXPECT_EQ(500u, endpoint->sendMessage(std::string(500, 'y'), "127.0.0.1", target.port()));
  EXPECT_EQ(std::string(500, 'y'), target.receive());
}

}  // namespace
