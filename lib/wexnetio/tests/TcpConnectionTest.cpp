#include "wexnetio/TcpConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "FrameBudget.h"
#include "NetTestHelpers.h"
#include "core/Gate.h"
#include "core/TempDir.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/StreamLink.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;
using wextest::FrameClient;
using wextest::Listener;
using wextest::makeFrame;
using wextest::Millis;
using wextest::Recorder;
using wextest::Router;
using wextest::waitUntil;

// Commands the tests of this file use.
constexpr uint16_t kEcho = 8;
constexpr uint16_t kRecord = 20;
constexpr uint16_t kTriple = 21;
constexpr uint16_t kBurst = 22;
// Run on the asynchronous pool, as the handlers of a server that waits on a
// database are.
constexpr uint16_t kBlocking = 23;

class TcpConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wextest::startIoPools(0);
    Router::install({kEcho, kRecord, kTriple, kBurst});
    Router::install({kBlocking}, kHandlerTypePassive, kHandlerBlocking);
  }
  void SetUp() override {
    auto recorder = recorder_;
    Router::set([recorder](const RequestBufferPtr& r) {
      if (r->command_ == kEcho) r->connection_->sendBundleMessage(wextest::echoOf(r));
      if (r->command_ == kTriple) {
        // Three replies in a row from one handler, reusing one buffer.
        auto reply = wextest::echoOf(r);
        for (const char* p : {"first", "second", "third"}) {
          reply->params_ = {p};
          r->connection_->sendBundleMessage(reply);
        }
      }
      if (r->command_ == kBurst) {
        // Many replies at once: they queue behind the first write and leave
        // in batches of several frames.
        auto reply = wextest::echoOf(r);
        reply->content_ = std::string(1000, 'b');
        reply->headers_["content-length"] = "1000";
        for (int i = 0; i < 200; ++i) {
          reply->params_ = {std::to_string(i)};
          r->connection_->sendBundleMessage(reply);
        }
      }
      recorder->add(r);
    });
  }
  void TearDown() override {
    Router::set(nullptr);
    TcpConnection::setIdleCheckPeriod(std::chrono::seconds(120));
  }

  std::shared_ptr<Recorder> recorder_ = Recorder::create();
};

struct Counters : std::enable_shared_from_this<Counters> {
  std::mutex mutex;
  std::vector<std::size_t> reads;
  std::vector<std::size_t> writes;
  std::vector<std::vector<std::string>> exceptions;

  // The callbacks keep the counters alive however late they run.
  void attach(const TcpConnectionPtr& c) {
    auto self = shared_from_this();
    c->setRecvAfterCallBack([self](std::size_t n, const TcpConnectionPtr&) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->reads.push_back(n);
    });
    c->setSendAfterCallBack([self](std::size_t n, const TcpConnectionPtr&) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->writes.push_back(n);
    });
    c->setExceptionCallBack([self](const std::string& u, const std::string& s,
                                   const std::string& t, const std::string& id) {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->exceptions.push_back({u, s, t, id});
    });
  }
  std::size_t readBytes() {
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t sum = 0;
    for (auto n : reads) sum += n;
    return sum;
  }
  std::size_t exceptionCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return exceptions.size();
  }
};

TEST_F(TcpConnectionTest, FrameSplitAcrossReadsIsDispatchedWhenComplete) {
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  const std::string frame =
      wextest::serializeFrame(makeFrame(kRecord, {"split"}, {{"k", "v"}}, "0123456789"));
  // Cut inside the length field, inside the header and inside the body; each
  // piece is sent only after the server has read the one before, so every
  // piece is its own read.
  const std::vector<std::size_t> cuts = {2, 11, frame.size() - 3, frame.size()};
  std::size_t sent = 0;
  for (std::size_t cut : cuts) {
    client.sendRaw(frame.substr(sent, cut - sent));
    sent = cut;
    ASSERT_TRUE(waitUntil([&] { return counters->readBytes() == sent; }));
    if (sent < frame.size()) {
      EXPECT_EQ(recorder_->size(), 0u);
    }
  }
  ASSERT_TRUE(recorder_->waitCount(1));
  auto r = recorder_->all()[0];
  EXPECT_EQ(r->state_, kRequestStateComplete);
  EXPECT_EQ(r->params_, std::vector<std::string>{"split"});
  EXPECT_EQ(r->content_, "0123456789");
  EXPECT_EQ(counters->reads.size(), cuts.size());
}

TEST_F(TcpConnectionTest, SeveralFramesInOneReadAreDispatchedInOrder) {
  auto counters = std::make_shared<Counters>();
  Listener listener(false, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  std::string bytes;
  for (uint32_t i = 1; i <= 5; ++i)
    bytes += wextest::serializeFrame(makeFrame(kRecord, {std::to_string(i)}, {}, "", 0, i));
  client.sendRaw(bytes);
  ASSERT_TRUE(recorder_->waitCount(5));
  auto all = recorder_->all();
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(all[i]->sequence_, i + 1);
  // The receive-after callback comes once the read's frames were handled.
  EXPECT_TRUE(waitUntil([&] { return counters->readBytes() == bytes.size(); }));
}

TEST_F(TcpConnectionTest, LengthLimits) {
  struct Row {
    uint32_t length;
    bool accepted;
  };
  for (const Row& row : {Row{0, false}, Row{FrameHeader::kMaxLength + 1, false},
                         Row{FrameHeader::kMaxLength, true}}) {
    SCOPED_TRACE(row.length);
    auto local = Recorder::create();
    wextest::Route route(local->handler());
    auto counters = std::make_shared<Counters>();
    Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
    FrameClient client(listener.port());
    if (row.accepted) {
      // The largest frame the reader takes, as one frame with a body.
      const std::string head = "big\ncontent-length:";
      std::size_t bodySize = row.length - 16 - head.size() - 2;
      bodySize -= std::to_string(bodySize).size();
      auto frame = makeFrame(kRecord, {"big"}, {}, std::string(bodySize, 'q'));
      const std::string bytes = wextest::serializeFrame(frame);
      ASSERT_EQ(bytes.size(), row.length);
      client.sendRaw(bytes);
      ASSERT_TRUE(local->waitCount(1, Millis(20000)));
      EXPECT_EQ(local->all()[0]->state_, kRequestStateComplete);
      EXPECT_EQ(local->all()[0]->content_.size(), bodySize);
      continue;
    }
    std::string bytes(4, '\0');
    bytes[0] = static_cast<char>(row.length >> 24);
    bytes[1] = static_cast<char>(row.length >> 16);
    bytes[2] = static_cast<char>(row.length >> 8);
    bytes[3] = static_cast<char>(row.length);
    client.sendRaw(bytes + std::string(40, 'x'));
    EXPECT_TRUE(client.waitClosed());
    auto connection = listener.waitConnection();
    ASSERT_TRUE(connection);
    // Reported at once, as every end of a link is (its requests fail, its
    // session goes).
    EXPECT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
    EXPECT_TRUE(connection->isClosed());
    EXPECT_EQ(local->size(), 0u);
  }
}

TEST_F(TcpConnectionTest, ShortFramesReachTheDefaultHandlerAsErrors) {
  // Frames of 1 to 15 bytes are consumed; with no default handler in this
  // program they are dropped and the connection goes on.
  Listener listener;
  FrameClient client(listener.port());
  std::string shortFrame(10, 'x');
  shortFrame[0] = shortFrame[1] = shortFrame[2] = 0;
  shortFrame[3] = 10;
  client.sendRaw(shortFrame + wextest::serializeFrame(makeFrame(kEcho, {"after"})));
  auto reply = client.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->params_, std::vector<std::string>{"after"});
  ASSERT_TRUE(recorder_->waitCount(1));
  EXPECT_EQ(recorder_->size(), 1u);

  // A frame of exactly 16 bytes goes to its command's handler as an error.
  client.sendRaw(wextest::serializeFrame(makeFrame(kRecord)).substr(0, 16).replace(3, 1, 1, '\x10'));
  ASSERT_TRUE(recorder_->waitCount(2));
  EXPECT_EQ(recorder_->all()[1]->state_, kRequestStateError);
  EXPECT_TRUE(recorder_->all()[1]->params_.empty());
}

TEST_F(TcpConnectionTest, SendOrderAndOwnKeyBytes) {
  Listener listener;
  FrameClient client(listener.port());
  client.send(makeFrame(kTriple, {}, {}, "", kCipherAes256Ecb, 77));
  std::vector<std::string> keyBytes;
  for (const char* expected : {"first", "second", "third"}) {
    std::string raw;
    ASSERT_TRUE(client.readRaw(raw));
    keyBytes.push_back(raw.substr(8, 2));
    TorvikServer::WexNetIO::ParseRequestData parser(Utils::instance());
    parser.parse(raw.data(), raw.size());
    EXPECT_EQ(parser.request()->params_, std::vector<std::string>{expected});
    EXPECT_EQ(parser.request()->sequence_, 77u);
  }
  EXPECT_FALSE(keyBytes[0] == keyBytes[1] && keyBytes[1] == keyBytes[2]);
}

TEST_F(TcpConnectionTest, SendAfterCallbackReportsBytesLessTheLengthField) {
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  // 16 header bytes + "p\n" + "k:v\n" ... padded to a 100-byte frame.
  const std::string fixed = "p\nk:\n\n";
  std::string value(100 - 16 - fixed.size(), 'v');
  client.send(makeFrame(kEcho, {"p"}, {{"k", value}}));
  std::string raw;
  ASSERT_TRUE(client.readRaw(raw));
  ASSERT_EQ(raw.size(), 100u);
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(counters->mutex);
    return !counters->writes.empty();
  }));
  std::lock_guard<std::mutex> lock(counters->mutex);
  EXPECT_EQ(counters->writes[0], 96u);
}

TEST_F(TcpConnectionTest, RepliesQueuedTogetherArriveInOrderAndAreReportedOneByOne) {
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  client.send(makeFrame(kBurst, {}, {}, "", kCipherNone, 5));
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 200; ++i) {
    std::string raw;
    ASSERT_TRUE(client.readRaw(raw)) << "frame " << i;
    sizes.push_back(raw.size() - 4);
    TorvikServer::WexNetIO::ParseRequestData parser(Utils::instance());
    parser.parse(raw.data(), raw.size());
    ASSERT_EQ(parser.request()->state_, kRequestStateComplete);
    EXPECT_EQ(parser.request()->params_, std::vector<std::string>{std::to_string(i)});
    EXPECT_EQ(parser.request()->content_.size(), 1000u);
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(counters->mutex);
    return counters->writes.size() >= 200;
  }));
  std::lock_guard<std::mutex> lock(counters->mutex);
  EXPECT_EQ(counters->writes, sizes);  // one report per frame, in order
}

TEST_F(TcpConnectionTest, SendersOnManyThreadsEachKeepTheirOrderAndNoFrameIsTorn) {
  // Enough bytes that the socket fills while the client is not reading, so
  // writes are cut short and finished later, and frames larger than one
  // batch among them.
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  constexpr int kThreads = 6;
  constexpr int kPerThread = 300;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([connection, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::size_t size = (i % 50 == 7) ? 100 * 1024 : 100 + 37 * static_cast<std::size_t>(i % 90);
        auto frame = makeFrame(kEcho, {std::to_string(t), std::to_string(i)},
                               {{"content-length", std::to_string(size)}},
                               std::string(size, static_cast<char>('a' + t)));
        connection->sendBundleMessage(std::make_shared<ResponseBuffer>(frame));
      }
    });
  }
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kPerThread; ++n) {
    std::string raw;
    ASSERT_TRUE(client.readRaw(raw)) << "frame " << n;
    TorvikServer::WexNetIO::ParseRequestData parser(Utils::instance());
    parser.parse(raw.data(), raw.size());
    const auto& r = *parser.request();
    ASSERT_EQ(r.state_, kRequestStateComplete) << "frame " << n;
    ASSERT_EQ(r.params_.size(), 2u);
    const int t = std::stoi(r.params_[0]);
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(std::stoi(r.params_[1]), next[t]++) << "thread " << t;
    EXPECT_EQ(r.content_, std::string(r.content_.size(), static_cast<char>('a' + t)));
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
  EXPECT_TRUE(waitUntil([&] { return connection->outStandingBufferSize().load() == 0; }));
}

// Far more tiny frames than one gathered write takes, queued while the
// reader stalls: they leave in several writes, some cut short mid-frame,
// and arrive whole, in order, each reported once.
TEST_F(TcpConnectionTest, ManyTinyFramesQueuedTogetherArriveWholeAndInOrder) {
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  constexpr int kFrames = 20000;
  {
    // Queued at once, so they wait behind one another and are gathered.
    StreamLink::WriteBatch batch;
    for (int i = 0; i < kFrames; ++i)
      connection->sendBundleMessage(std::make_shared<ResponseBuffer>(makeFrame(kEcho, {std::to_string(i)})));
  }
  for (int n = 0; n < kFrames; ++n) {
    std::string raw;
    ASSERT_TRUE(client.readRaw(raw)) << "frame " << n;
    TorvikServer::WexNetIO::ParseRequestData parser(Utils::instance());
    parser.parse(raw.data(), raw.size());
    ASSERT_EQ(parser.request()->state_, kRequestStateComplete) << "frame " << n;
    ASSERT_EQ(parser.request()->params_, std::vector<std::string>{std::to_string(n)});
  }
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard<std::mutex> lock(counters->mutex);
    return counters->writes.size() >= kFrames;
  }));
  std::lock_guard<std::mutex> lock(counters->mutex);
  EXPECT_EQ(counters->writes.size(), static_cast<std::size_t>(kFrames));
}

// A producer that must not outrun its reader sees what waits in the queue,
// not only the write in flight.
TEST_F(TcpConnectionTest, UnsentBytesCountTheQueueAndTheWriteInFlight) {
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(0u, connection->unsentBytes());
  constexpr int kFrames = 400;
  const std::string body(64 * 1024, 'q');
  for (int i = 0; i < kFrames; ++i) {
    auto frame = makeFrame(kEcho, {std::to_string(i)}, {{"content-length", std::to_string(body.size())}}, body);
    connection->sendBundleMessage(std::make_shared<ResponseBuffer>(frame));
  }
  // The client reads nothing yet: far more than the socket takes waits.
  EXPECT_GT(connection->unsentBytes(), 8u * 1024 * 1024);
  EXPECT_GE(connection->unsentBytes(), connection->outStandingBufferSize().load());
  for (int n = 0; n < kFrames; ++n) {
    std::string raw;
    ASSERT_TRUE(client.readRaw(raw)) << "frame " << n;
  }
  EXPECT_TRUE(waitUntil([&] { return connection->unsentBytes() == 0; }));
}

// A watch on the unsent bytes is called once they fall below its mark, as
// the peer reads, and not before; one set below the mark is called at once;
// one on a connection that ends is dropped uncalled.
TEST_F(TcpConnectionTest, AWatchOnTheUnsentBytesIsCalledOnceTheyFallBelowItsMark) {
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  std::atomic<int> calls{0};
  connection->whenUnsentBelow(1, [&] { ++calls; });
  EXPECT_TRUE(waitUntil([&] { return calls.load() == 1; })) << "nothing waits: called at once";

  const std::string body(64 * 1024, 'w');
  auto frame = std::make_shared<ResponseBuffer>(
      makeFrame(kEcho, {}, {{"content-length", std::to_string(body.size())}}, body));
  for (int i = 0; i < 400; ++i) connection->sendBundleMessage(frame);
  const uint64_t mark = 2u << 20;
  ASSERT_GT(connection->unsentBytes(), 4 * mark);
  std::atomic<uint64_t> unsentWhenCalled{UINT64_MAX};
  connection->whenUnsentBelow(mark, [&] {
    unsentWhenCalled = connection->unsentBytes();
    ++calls;
  });
  // The peer has read nothing: not called.
  EXPECT_FALSE(waitUntil([&] { return calls.load() == 2; }, Millis(300)));
  int read = 0;
  std::string raw;
  while (calls.load() < 2 && read < 400 && client.readRaw(raw)) ++read;
  ASSERT_TRUE(waitUntil([&] { return calls.load() == 2; }));
  EXPECT_LT(unsentWhenCalled.load(), mark);
  EXPECT_LT(read, 400) << "called only once everything was read";
  while (read < 400 && client.readRaw(raw)) ++read;
  EXPECT_EQ(2, calls.load()) << "called once";

  // Ends with the watch set: never called.
  for (int i = 0; i < 400; ++i) connection->sendBundleMessage(frame);
  connection->whenUnsentBelow(mark, [&] { ++calls; });
  connection->close();
  ASSERT_TRUE(waitUntil([&] { return connection->isClosed() && connection->unsentBytes() == 0; }));
  EXPECT_FALSE(waitUntil([&] { return calls.load() == 3; }, Millis(300)));
}

// Two producers feeding one connection at its reader's pace each keep their
// watch: a second one does not put the first out, and each is called once,
// at its own mark.
TEST_F(TcpConnectionTest, WatchesOnTheUnsentBytesAreKeptSideBySide) {
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  const std::string body(64 * 1024, 'w');
  auto frame = std::make_shared<ResponseBuffer>(
      makeFrame(kEcho, {}, {{"content-length", std::to_string(body.size())}}, body));
  constexpr int kFrames = 400;
  for (int i = 0; i < kFrames; ++i) connection->sendBundleMessage(frame);
  const uint64_t high = 8u << 20, low = 2u << 20;
  ASSERT_GT(connection->unsentBytes(), 2 * high);
  std::atomic<int> highCalls{0}, lowCalls{0};
  std::atomic<uint64_t> unsentAtLow{UINT64_MAX};
  connection->whenUnsentBelow(low, [&] {
    unsentAtLow = connection->unsentBytes();
    ++lowCalls;
  });
  connection->whenUnsentBelow(high, [&] { ++highCalls; });
  int read = 0;
  std::string raw;
  while (read < kFrames && client.readRaw(raw)) ++read;
  ASSERT_EQ(kFrames, read);
  EXPECT_TRUE(waitUntil([&] { return highCalls.load() == 1 && lowCalls.load() == 1; }))
      << highCalls.load() << " and " << lowCalls.load() << " calls";
  EXPECT_LT(unsentAtLow.load(), low);
  EXPECT_FALSE(waitUntil([&] { return highCalls.load() + lowCalls.load() > 2; }, Millis(200))) << "called once";
}

TEST_F(TcpConnectionTest, PeerCloseReportsThePropertiesOnce) {
  for (bool withProps : {false, true}) {
    SCOPED_TRACE(withProps);
    auto counters = std::make_shared<Counters>();
    Listener listener(true, [counters, withProps](const TcpConnectionPtr& c) {
      counters->attach(c);
      if (withProps) c->setConnectionProps("u@t", "1", "main", "srv");
    });
    auto client = std::make_unique<FrameClient>(listener.port());
    client->send(makeFrame(kEcho));
    ASSERT_TRUE(client->read());
    auto connection = listener.waitConnection();
    client.reset();
    ASSERT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
    std::lock_guard<std::mutex> lock(counters->mutex);
    const std::vector<std::string> expected =
        withProps ? std::vector<std::string>{"u@t", "1", "main", connection->id()}
                  : std::vector<std::string>{"", "", "", connection->id()};
    EXPECT_EQ(counters->exceptions[0], expected);
    EXPECT_EQ(connection->ServerName(), withProps ? "srv" : "");
  }
}

// A connection that served frames and queued replies holds nothing that
// keeps itself alive once it is closed: its last request and its queued
// frames name it, and neither may outlive the close.
TEST_F(TcpConnectionTest, AClosedConnectionIsFreed) {
  struct Seen {
    std::mutex mutex;
    std::weak_ptr<TcpConnection> connection;
  };
  auto seen = std::make_shared<Seen>();
  // Replies only: the recorder would keep the requests, and the link in them.
  Router::set([](const RequestBufferPtr& r) {
    auto reply = wextest::echoOf(r);
    reply->connection_ = r->connection_;
    const int copies = r->command_ == kTriple ? 3 : 1;
    for (int i = 0; i < copies; ++i) r->connection_->sendBundleMessage(reply);
  });
  NetIO::instance().tcpAcceptor(0, true, [seen](const TcpConnectionPtr& c) {
    std::lock_guard<std::mutex> lock(seen->mutex);
    seen->connection = c;
  });
  FrameClient client(NetIO::instance().tcpListenPort());
  client.send(makeFrame(kEcho, {"a"}));
  client.send(makeFrame(kTriple));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client.read());
  const auto expired = [seen] {
    std::lock_guard<std::mutex> lock(seen->mutex);
    return seen->connection.expired();
  };
  EXPECT_FALSE(expired()) << "alive while open";
  client.close();
  EXPECT_TRUE(waitUntil(expired));
}

TEST_F(TcpConnectionTest, PeerAddressAndClose) {
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->ip(), "127.0.0.1");
  EXPECT_EQ(connection->port(), client.localPort());
  EXPECT_TRUE(connection->isIpv4());
  EXPECT_FALSE(connection->isIpv6());
  EXPECT_FALSE(connection->isMulticast());
  EXPECT_EQ(connection->id().front(), '{');
  EXPECT_EQ(connection->id().back(), '}');

  // close() from a foreign thread: the pending read fails and reports it.
  connection->close();
  EXPECT_EQ(connection->ip(), "0.0.0.0");
  EXPECT_EQ(connection->port(), 0);
  EXPECT_TRUE(connection->isIpv4());
  EXPECT_TRUE(client.waitClosed());
  EXPECT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
  // Nothing is dispatched after the close.
  try {
    client.send(makeFrame(kRecord));
  } catch (const std::exception&) {
  }
  EXPECT_EQ(recorder_->size(), 0u);
}

TEST_F(TcpConnectionTest, IdleConnectionIsClosedAndActiveOneIsNot) {
  wextest::TempDir dir("netio-idle");
  const std::string logPath = dir.file("log.txt");
  std::ofstream log(logPath);
  Utils::instance().initLogger(TorvikServer::WexUtils::DEBUG, &log);

  const Millis period(400);
  TcpConnection::setIdleCheckPeriod(period);
  auto silentCounters = std::make_shared<Counters>();
  auto activeCounters = std::make_shared<Counters>();
  std::atomic<int> accepted{0};
  Listener listener(true, [&](const TcpConnectionPtr& c) {
    (accepted++ == 0 ? silentCounters : activeCounters)->attach(c);
  });
  const auto start = std::chrono::steady_clock::now();
  FrameClient silent(listener.port());
  ASSERT_TRUE(listener.waitConnection(0));
  FrameClient active(listener.port());
  ASSERT_TRUE(listener.waitConnection(1));

  // The active client talks every quarter period for three periods.
  const auto activeUntil = start + 3 * period;
  while (std::chrono::steady_clock::now() < activeUntil) {
    active.send(makeFrame(kEcho));
    ASSERT_TRUE(active.read());
    std::this_thread::sleep_for(period / 4);
  }
  // The silent one was closed at the first check that found it a whole
  // period behind (one to two periods after it went quiet).
  EXPECT_TRUE(silent.waitClosed());
  // Reported once, though both the idle check and the read it aborted saw
  // the end.
  EXPECT_TRUE(waitUntil([&] { return silentCounters->exceptionCount() == 1; }));
  EXPECT_EQ(activeCounters->exceptionCount(), 0u);
  EXPECT_TRUE(listener.waitConnection(0)->IsOverTime());
  EXPECT_FALSE(listener.waitConnection(1)->IsOverTime());
  EXPECT_TRUE(active.isOpen());
  active.send(makeFrame(kEcho));
  EXPECT_TRUE(active.read());

  EXPECT_TRUE(waitUntil([&] {
    return wextest::readFile(logPath).find("CCL TimeOut CurTime ") != std::string::npos;
  }));
  Utils::instance().initLogger(TorvikServer::WexUtils::ERROR, nullptr);
}

// In strand mode one connection's handlers run one at a time in arrival
// order; in async mode they may run at the same time. A connection can be
// switched from one to the other.
TEST_F(TcpConnectionTest, StrandVersusAsyncDispatch) {
  struct Mode {
    const char* name;
    bool listenerAsync;
    bool switchToStrand;
    uint16_t command;
    bool mayOverlap;
  };
  // Only blocking handlers of an async connection run side by side (on the
  // asynchronous pool); inline ones run where their frame was read, so one
  // connection's run one at a time in arrival order in either mode.
  for (const Mode& mode :
       {Mode{"strand, blocking", false, false, kBlocking, false},
        Mode{"async, blocking", true, false, kBlocking, true},
        Mode{"async switched to strand, blocking", true, true, kBlocking, false},
        Mode{"strand, inline", false, false, kRecord, false},
        Mode{"async, inline", true, false, kRecord, false}}) {
    SCOPED_TRACE(mode.name);
    std::atomic<int> running{0}, maxRunning{0}, arrived{0};
    std::mutex orderMutex;
    std::vector<uint32_t> order;
    std::atomic<bool> overlapSeen{false};
    wextest::Route route([&](const RequestBufferPtr& r) {
      const int now = ++running;
      int seen = maxRunning.load();
      while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
      }
      {
        std::lock_guard<std::mutex> lock(orderMutex);
        order.push_back(r->sequence_);
      }
      if (mode.mayOverlap) {
        // The first two handlers each wait for the other: they meet only
        // when they run at the same time.
        if (r->sequence_ <= 2) {
          ++arrived;
          if (waitUntil([&] { return arrived.load() == 2; }, Millis(5000))) overlapSeen = true;
        }
      } else {
        std::this_thread::sleep_for(Millis(2));
      }
      --running;
      r->connection_->sendBundleMessage(wextest::echoOf(r));
    });
    Listener listener(mode.listenerAsync, [&](const TcpConnectionPtr& c) {
      if (mode.switchToStrand) c->setAsynExcuteEventMod(false);
    });
    FrameClient client(listener.port());
    std::string bytes;
    for (uint32_t i = 1; i <= 8; ++i)
      bytes += wextest::serializeFrame(makeFrame(mode.command, {}, {}, "", 0, i));
    client.sendRaw(bytes);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(client.read());
    if (mode.mayOverlap) {
      EXPECT_TRUE(overlapSeen.load());
    } else {
      EXPECT_EQ(maxRunning.load(), 1);
      EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
  }
}

// A strand-mode connection whose frames alternate between blocking and
// inline handlers: an inline frame that arrives while blocking work of its
// connection is still queued waits behind it, so every frame is handled in
// arrival order even though the two kinds run on different threads.
TEST_F(TcpConnectionTest, StrandModeKeepsArrivalOrderAcrossInlineAndBlockingHandlers) {
  wextest::Gate firstBlocked;
  std::mutex orderMutex;
  std::vector<uint32_t> order;
  wextest::Route route([&](const RequestBufferPtr& r) {
    if (r->sequence_ == 1) firstBlocked.wait();
    {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(r->sequence_);
    }
    r->connection_->sendBundleMessage(wextest::echoOf(r));
  });
  auto counters = std::make_shared<Counters>();
  Listener listener(false, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  std::string bytes;
  for (uint32_t i = 1; i <= 10; ++i)
    bytes += wextest::serializeFrame(makeFrame(i % 2 ? kBlocking : kRecord, {}, {}, "", 0, i));
  client.sendRaw(bytes);
  // Every frame was read (and every inline handler that could run has run)
  // while the first blocking one still waits.
  ASSERT_TRUE(waitUntil([&] { return counters->readBytes() == bytes.size(); }, Millis(5000)));
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_TRUE(order.empty());
  }
  firstBlocked.open();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.read());
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// A blocking handler runs on the asynchronous pool: while it waits, another
// connection that lives on the same I/O thread is still served.
TEST_F(TcpConnectionTest, ABlockingHandlerLeavesItsConnectionsThreadFree) {
  wextest::Gate release;
  wextest::Route route([&](const RequestBufferPtr& r) {
    if (r->command_ == kBlocking) release.wait();
    r->connection_->sendBundleMessage(wextest::echoOf(r));
  });
  Listener listener(true);
  // Connect until two accepted connections share an I/O service.
  std::vector<std::unique_ptr<FrameClient>> clients;
  std::size_t first = 0, second = 0;
  bool found = false;
  for (std::size_t i = 0; i < 64 && !found; ++i) {
    clients.push_back(std::make_unique<FrameClient>(listener.port()));
    const TcpConnectionPtr accepted = listener.waitConnection(i);
    ASSERT_TRUE(accepted);
    for (std::size_t j = 0; j < i && !found; ++j) {
      if (&listener.waitConnection(j)->ioService() == &accepted->ioService()) {
        first = j;
        second = i;
        found = true;
      }
    }
  }
  ASSERT_TRUE(found);
  clients[first]->send(makeFrame(kBlocking, {"waits"}, {}, "", 0, 1));
  clients[second]->send(makeFrame(kEcho, {"served"}, {}, "", 0, 2));
  auto served = clients[second]->read(Millis(5000));
  ASSERT_TRUE(served);
  EXPECT_EQ(served->params_, std::vector<std::string>{"served"});
  release.open();
  auto waited = clients[first]->read(Millis(5000));
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->params_, std::vector<std::string>{"waits"});
}

// An exception that escapes a handler ends neither the connection nor the
// process: the frame is answered with the error form (its command, flag 1,
// 501), and the next frame is served as usual.
// A peer that does not read has at most the cap waiting for it: the frame
// that would pass it ends the connection (reported once), and what waited
// is let go. A link between servers has its own, larger cap.
TEST_F(TcpConnectionTest, AConnectionThatPassesItsSendCapEnds) {
  TcpConnection::setSendLimits(4u << 20, 32u << 20);
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient client(listener.port());
  FrameClient server(listener.port());
  auto connection = listener.waitConnection(0);
  auto link = listener.waitConnection(1);
  ASSERT_TRUE(connection && link);
  link->setEdgeLoginVerified(true);
  const std::string body(64 * 1024, 'c');
  auto frame = std::make_shared<ResponseBuffer>(
      makeFrame(kEcho, {}, {{"content-length", std::to_string(body.size())}}, body));
  // 16 MiB to each, neither reads: more than the kernel holds, under the
  // link's cap, over the client's.
  for (int i = 0; i < 256; ++i) {
    connection->sendBundleMessage(frame);
    link->sendBundleMessage(frame);
  }
  ASSERT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
  EXPECT_TRUE(connection->isClosed());
  EXPECT_FALSE(link->isClosed());
  EXPECT_TRUE(waitUntil([&] { return connection->unsentBytes() == 0; })) << "what waited is let go";
  EXPECT_GT(link->unsentBytes(), 4u << 20);
  EXPECT_TRUE(client.waitClosed(Millis(10000)));
  TcpConnection::setSendLimits(32u << 20, 256u << 20);
}

// Before a login a peer may send no more than a login needs; a logged-in
// client and a verified server link may send any frame.
TEST_F(TcpConnectionTest, BeforeALoginLargeFramesEndTheConnection) {
  auto local = Recorder::create();
  wextest::Route route(local->handler());
  TcpConnection::setPreLoginFrameLimit(4096);
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  const auto big = makeFrame(kRecord, {"big"}, {}, std::string(8000, 'b'));
  FrameClient stranger(listener.port());
  FrameClient client(listener.port());
  FrameClient server(listener.port());
  auto c0 = listener.waitConnection(0);
  auto c1 = listener.waitConnection(1);
  auto c2 = listener.waitConnection(2);
  ASSERT_TRUE(c0 && c1 && c2);
  c1->setConnectionProps("U1@T1", "1", "login");
  c2->setEdgeLoginVerified(true);
  stranger.send(makeFrame(kRecord, {"small"}));
  ASSERT_TRUE(local->waitCount(1));
  // Refused on its length alone, before the rest of it came.
  stranger.sendRaw(wextest::serializeFrame(big).substr(0, 100));
  EXPECT_TRUE(stranger.waitClosed());
  EXPECT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
  client.send(big);
  server.send(big);
  EXPECT_TRUE(local->waitCount(3));
  TcpConnection::setPreLoginFrameLimit(0);
}

// Logged-in clients' partial frames larger than one read share one room:
// a client whose frame finds none is not read (the rest of its frame waits
// in its socket) until another's frame is whole, and then its frame comes
// whole too. Nothing is ended, nothing lost.
TEST_F(TcpConnectionTest, LargePartialFramesOfClientsShareOneRoom) {
  auto local = Recorder::create();
  wextest::Route route(local->handler());
  TcpConnection::setFrameBufferLimit(1u << 20);
  Listener listener(true, nullptr);
  FrameClient first(listener.port()), second(listener.port());
  auto c0 = listener.waitConnection(0), c1 = listener.waitConnection(1);
  ASSERT_TRUE(c0 && c1);
  c0->setConnectionProps("U1@T1", "1", "login");
  c1->setConnectionProps("U2@T1", "1", "login");
  const std::string one = wextest::serializeFrame(makeFrame(kRecord, {"first"}, {}, std::string(768 * 1024, 'a')));
  const std::string two = wextest::serializeFrame(makeFrame(kRecord, {"second"}, {}, std::string(768 * 1024, 'b')));
  first.sendRaw(one.substr(0, one.size() / 2));
  ASSERT_TRUE(waitUntil([] { return TorvikServer::WexNetIO::FrameBudget::instance().used() > 0; }));
  second.sendRaw(two);
  // The second frame is all sent and not taken: it waits for room.
  EXPECT_FALSE(local->waitCount(1, Millis(300)));
  EXPECT_LE(TorvikServer::WexNetIO::FrameBudget::instance().used(), 1u << 20);
  first.sendRaw(one.substr(one.size() / 2));
  ASSERT_TRUE(local->waitCount(2));
  std::vector<std::string> got;
  for (const auto& r : local->all()) got.push_back(r->params_.at(0));
  EXPECT_EQ((std::vector<std::string>{"first", "second"}), got);
  EXPECT_TRUE(waitUntil([] { return TorvikServer::WexNetIO::FrameBudget::instance().used() == 0; })) << "room not given back";
  TcpConnection::setFrameBufferLimit(TorvikServer::WexNetIO::FrameBudget::kDefaultLimit);
}

// Clients that send the head of a large frame and then trickle hold the
// room only for the frame-room time: then they give it back and are ended,
// and a client whose whole frame waited for room meanwhile gets it through.
// While it waits it is not ended as idle, though it sends nothing more and
// waits longer than the idle period.
TEST_F(TcpConnectionTest, ClientsThatTrickleAFrameGiveTheRoomBackInTime) {
  auto local = Recorder::create();
  wextest::Route route(local->handler());
  const Millis idle(1000);
  auto frameOf = [](const char* name) {
    return wextest::serializeFrame(makeFrame(kRecord, {name}, {}, std::string(512 * 1024, 'f')));
  };
  const std::string one = frameOf("slow1"), two = frameOf("slow2");
  // Room for the two slow frames, none for a third.
  TcpConnection::setIdleCheckPeriod(idle);
  TcpConnection::setFrameBufferLimit(one.size() + two.size());
  // Past two idle periods: an idle check surely comes while one waits.
  TcpConnection::setFrameRoomTime(idle * 5 / 2);
  auto counters = std::make_shared<Counters>();
  Listener listener(true, [counters](const TcpConnectionPtr& c) { counters->attach(c); });
  FrameClient slow1(listener.port()), slow2(listener.port()), good(listener.port());
  std::vector<TcpConnectionPtr> links;
  for (std::size_t i = 0; i < 3; ++i) {
    links.push_back(listener.waitConnection(i));
    ASSERT_TRUE(links.back());
    links.back()->setConnectionProps("U" + std::to_string(i) + "@T1", "1", "login");
  }
  slow1.sendRaw(one.substr(0, 100 * 1024));
  slow2.sendRaw(two.substr(0, 100 * 1024));
  ASSERT_TRUE(waitUntil([&] { return TorvikServer::WexNetIO::FrameBudget::instance().used() == one.size() + two.size(); }));
  // A byte every tenth of the idle period: never idle, never whole.
  std::atomic<bool> stop{false};
  auto trickle = [&stop](FrameClient& c, const std::string& bytes) {
    for (std::size_t at = 100 * 1024; !stop.load() && at < bytes.size(); ++at) {
      try {
        c.sendRaw(bytes.substr(at, 1));
      } catch (const std::exception&) {
        return;
      }
      std::this_thread::sleep_for(Millis(100));
    }
  };
  std::thread t1(trickle, std::ref(slow1), std::cref(one)), t2(trickle, std::ref(slow2), std::cref(two));
  good.sendRaw(frameOf("good"));

  const bool through = local->waitCount(1, Millis(15000));
  const bool slowEnded = slow1.waitClosed(Millis(10000)) && slow2.waitClosed(Millis(10000));
  stop = true;
  t1.join();
  t2.join();
  TcpConnection::setFrameBufferLimit(TorvikServer::WexNetIO::FrameBudget::kDefaultLimit);
  TcpConnection::setFrameRoomTime(std::chrono::seconds(TcpConnection::kDefaultFrameRoomSeconds));
  ASSERT_TRUE(through) << "the waiting client's frame never came through";
  EXPECT_EQ("good", local->all().at(0)->params_.at(0));
  EXPECT_TRUE(slowEnded) << "a client that trickles kept its room";
  EXPECT_FALSE(links[2]->isClosed()) << "the client that waited for room was ended";
  good.send(makeFrame(kRecord, {"after"}));
  EXPECT_TRUE(local->waitCount(2)) << "the client that waited for room is not read";
  EXPECT_TRUE(waitUntil([] { return TorvikServer::WexNetIO::FrameBudget::instance().used() == 0; }))
      << "room not given back";
}

// The frame-room time is the client's own: a connection holding room for
// a partial frame is not ended while the server keeps from reading it (its
// owner paused it past the time), nor at all when the time is 0; read
// again, its frame comes whole. A pause for its own handler backlog (it
// sent more than the backlog limit of frames its handlers had not taken)
// is the client's doing: its time runs on and it is ended.
TEST_F(TcpConnectionTest, AFramesTimeCountsOnlyWhileItsClientIsRead) {
  enum class Pause { none, byOwner, forItsHandlers };
  struct Case {
    const char* name;
    Millis roomTime;
    Pause pause;
    bool ends;
  };
  const Case cases[] = {{"paused by its owner", Millis(400), Pause::byOwner, false},
                        {"no time bound", Millis(0), Pause::none, false},
                        {"paused for its own handler backlog", Millis(400), Pause::forItsHandlers, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = Recorder::create();
    wextest::Gate handlers;
    wextest::Route route([&](const RequestBufferPtr& r) {
      if (r->command_ == kBlocking) handlers.wait();
      local->add(r);
    });
    TcpConnection::setFrameRoomTime(c.roomTime);
    if (c.pause == Pause::forItsHandlers) TcpConnection::setHandlerBacklogLimit(1024);
    Listener listener(true, nullptr);
    FrameClient client(listener.port());
    const TcpConnectionPtr connection = listener.waitConnection(0);
    ASSERT_TRUE(connection);
    connection->setConnectionProps("U1@T1", "1", "login");
    const std::string frame = wextest::serializeFrame(makeFrame(kRecord, {"late"}, {}, std::string(512 * 1024, 'p')));
    // A frame past the backlog limit whose handler lags, and in the same
    // read the head of the large one: its room is taken as reading stops.
    const std::string ahead = c.pause == Pause::forItsHandlers
                                  ? wextest::serializeFrame(makeFrame(kBlocking, {"ahead"}, {}, std::string(2048, 'h')))
                                  : std::string();
    client.sendRaw(ahead + frame.substr(0, 200 * 1024));
    ASSERT_TRUE(waitUntil([] { return TorvikServer::WexNetIO::FrameBudget::instance().used() > 0; }));
    if (c.pause == Pause::byOwner) connection->pauseReading();
    // Five times the frame's time with nothing read.
    const bool ended = client.waitClosed(Millis(2000));
    if (c.pause == Pause::byOwner) connection->resumeReading();
    handlers.open();
    TcpConnection::setFrameRoomTime(std::chrono::seconds(TcpConnection::kDefaultFrameRoomSeconds));
    TcpConnection::setHandlerBacklogLimit(0);
    if (c.ends) {
      EXPECT_TRUE(ended) << "kept its room while it kept its handlers behind";
    } else {
      client.sendRaw(frame.substr(200 * 1024));
      const bool whole = local->waitCount(1);
      EXPECT_FALSE(ended) << "ended for a wait that was not its own";
      ASSERT_TRUE(whole) << "its frame never came whole";
      EXPECT_EQ("late", local->all().at(0)->params_.at(0));
      EXPECT_FALSE(connection->isClosed());
    }
    EXPECT_TRUE(waitUntil([] { return TorvikServer::WexNetIO::FrameBudget::instance().used() == 0; }))
        << "room not given back";
  }
}

TEST_F(TcpConnectionTest, TaggedFramesStillWaitingAreWithdrawn) {
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  const std::string body(64 * 1024, 't');
  constexpr int kFrames = 200;
  for (int i = 0; i < kFrames; ++i) {
    auto frame = makeFrame(kEcho, {std::to_string(i)}, {{"content-length", std::to_string(body.size())}}, body);
    connection->sendTagged(std::make_shared<ResponseBuffer>(frame), 7);
  }
  connection->sendBundleMessage(std::make_shared<ResponseBuffer>(makeFrame(kEcho, {"last"})));
  const std::size_t withdrawn = connection->withdraw(7);
  EXPECT_GT(withdrawn, 0u);
  EXPECT_EQ(connection->withdraw(7), 0u);
  std::vector<std::string> got;
  for (;;) {
    auto r = client.read();
    ASSERT_TRUE(r);
    got.push_back(r->params_.at(0));
    if (got.back() == "last") break;
  }
  ASSERT_EQ(got.size() + withdrawn, static_cast<std::size_t>(kFrames) + 1);
  for (std::size_t i = 0; i + 1 < got.size(); ++i) EXPECT_EQ(got[i], std::to_string(i)) << "a prefix, in order";
  EXPECT_TRUE(waitUntil([&] { return connection->unsentBytes() == 0; }));
}

// A paused connection reads nothing more until it is resumed; what the
// peer sent meanwhile is then handled in order.
TEST_F(TcpConnectionTest, APausedConnectionReadsOnOnceResumed) {
  auto local = Recorder::create();
  wextest::Route route(local->handler());
  Listener listener(true, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  client.send(makeFrame(kRecord, {"0"}));
  ASSERT_TRUE(local->waitCount(1));
  connection->pauseReading();
  client.send(makeFrame(kRecord, {"1"}));
  client.send(makeFrame(kRecord, {"2"}));
  EXPECT_FALSE(local->waitCount(2, Millis(300)));
  connection->resumeReading();
  ASSERT_TRUE(local->waitCount(3));
  EXPECT_EQ(local->all()[1]->params_, std::vector<std::string>{"1"});
  EXPECT_EQ(local->all()[2]->params_, std::vector<std::string>{"2"});
  // A paused connection that is closed still reports its end.
  auto counters = std::make_shared<Counters>();
  counters->attach(connection);
  connection->pauseReading();
  client.send(makeFrame(kRecord, {"3"}));
  connection->close();
  EXPECT_TRUE(waitUntil([&] { return counters->exceptionCount() == 1; }));
}

// In strand mode the send-after callback runs in turn with the blocking
// handlers and counts as their work: an inline frame that arrives while it
// runs waits for it.
TEST_F(TcpConnectionTest, AnInlineFrameWaitsForTheSendAfterCallbackInStrandMode) {
  std::atomic<bool> inCallback{false};
  std::atomic<bool> overlapped{false};
  wextest::Gate callbackGate;
  auto local = Recorder::create();
  wextest::Route route([&](const RequestBufferPtr& r) {
    if (r->command_ == kRecord && inCallback.load()) overlapped = true;
    if (r->command_ == kBlocking) r->connection_->sendBundleMessage(wextest::echoOf(r));
    local->add(r);
  });
  Listener listener(false, nullptr);
  FrameClient client(listener.port());
  auto connection = listener.waitConnection();
  ASSERT_TRUE(connection);
  std::atomic<int> calls{0};
  connection->setSendAfterCallBack([&](std::size_t, const TcpConnectionPtr&) {
    if (calls++ > 0) return;
    inCallback = true;
    callbackGate.wait();
    inCallback = false;
  });
  // A blocking frame makes the strand; its answer's send-after callback holds.
  client.send(makeFrame(kBlocking, {}, {}, "", 0, 1));
  ASSERT_TRUE(client.read());
  ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }));
  client.send(makeFrame(kRecord, {}, {}, "", 0, 2));
  const bool ranBeside = local->waitCount(2, Millis(300));
  callbackGate.open();
  EXPECT_FALSE(ranBeside);
  ASSERT_TRUE(local->waitCount(2));
  EXPECT_FALSE(overlapped.load());
  connection->setSendAfterCallBack(nullptr);
}

TEST_F(TcpConnectionTest, AnExceptionInAHandlerIsAnsweredAndTheLinkGoesOn) {
  for (uint16_t command : {kRecord, kBlocking}) {
    SCOPED_TRACE(command);
    wextest::Route route([](const RequestBufferPtr& r) {
      if (r->params_ == std::vector<std::string>{"throw"}) throw std::runtime_error("handler fault");
      r->connection_->sendBundleMessage(wextest::echoOf(r));
    });
    Listener listener(true);
    FrameClient client(listener.port());
    client.send(makeFrame(command, {"throw"}, {}, "", 0, 77));
    auto failed = client.read();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->command_, command);
    EXPECT_EQ(failed->sequence_, 77u);
    EXPECT_EQ(failed->flag_, 1);
    EXPECT_EQ(failed->params_, std::vector<std::string>{"501"});
    client.send(makeFrame(command, {"fine"}, {}, "", 0, 78));
    auto fine = client.read();
    ASSERT_TRUE(fine);
    EXPECT_EQ(fine->params_, std::vector<std::string>{"fine"});
  }
}

// Frames sent from a thread outside the main pool while a write batch is
// open wait for its close, then leave together and in order.
TEST_F(TcpConnectionTest, AWriteBatchSendsWhatItHeldWhenItCloses) {
  Listener listener(true);
  FrameClient client(listener.port());
  const TcpConnectionPtr server = listener.waitConnection();
  ASSERT_TRUE(server);
  {
    StreamLink::WriteBatch batch;
    for (uint32_t i = 1; i <= 3; ++i) server->sendBundleMessage(wextest::echoOf(std::make_shared<RequestBuffer>([i] {
      RequestBuffer r;
      r.command_ = kEcho;
      r.sequence_ = i;
      return r;
    }())));
    EXPECT_FALSE(client.read(Millis(200))) << "held while the batch is open";
  }
  for (uint32_t i = 1; i <= 3; ++i) {
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sequence_, i);
  }
}

// Much more than one read holds, sent at once: every frame is handled, in
// order, however the bytes fall across the reads.
TEST_F(TcpConnectionTest, ABurstLargerThanManyReadsIsHandledWholeAndInOrder) {
  Listener listener(false);
  FrameClient client(listener.port());
  std::string bytes;
  constexpr uint32_t kFrames = 3000;
  for (uint32_t i = 1; i <= kFrames; ++i)
    bytes += wextest::serializeFrame(
        makeFrame(kRecord, {std::to_string(i)}, {}, std::string(100 + i % 300, 'x'), 0, i));
  ASSERT_GT(bytes.size(), 800000u);  // many bulk reads, and more than one turn of them
  client.sendRaw(bytes);
  ASSERT_TRUE(recorder_->waitCount(kFrames, Millis(20000)));
  const auto got = recorder_->all();
  for (uint32_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(got[i]->sequence_, i + 1);
    ASSERT_EQ(got[i]->content_.size(), 100u + (i + 1) % 300);
  }
}

TEST_F(TcpConnectionTest, EncipheredRoundTripsWithBothCiphers) {
  Listener listener;
  std::string compressed;
  ASSERT_TRUE(Utils::instance().Compress(std::string(5000, 'c') + "end", compressed));
  for (bool custom : {false, true}) {
    if (custom) Utils::instance().SetMsgEncryptKey("installation-key-42");
    FrameClient client(listener.port());
    if (custom) client.setMessageKey("installation-key-42");
    for (uint8_t cipher : {kCipherAes256Ecb, kCipherSm4Ecb}) {
      for (const std::string& body : {std::string("plain text body"), compressed,
                                      std::string("ends in zero\0", 13)}) {
        SCOPED_TRACE(std::to_string(cipher) + (custom ? " custom key" : " default key"));
        auto sent = makeFrame(kEcho, {"a b", "%"}, {{"userid", "u@t"}}, body, cipher, 5);
        client.send(sent);
        auto got = client.read();
        ASSERT_TRUE(got);
        EXPECT_EQ(got->state_, kRequestStateComplete);
        EXPECT_EQ(got->cipher_, cipher);
        EXPECT_EQ(got->params_, sent.params_);
        EXPECT_EQ(got->headers_, sent.headers_);
        EXPECT_EQ(got->content_, body);
      }
    }
  }
  Utils::instance().SetMsgEncryptKey("");

  // A client holding another key gets its frames parsed as garbage, and the
  // link survives.
  FrameClient stranger(listener.port());
  stranger.setMessageKey("not-the-installation-key");
  stranger.send(makeFrame(kRecord, {"x"}, {}, "", kCipherAes256Ecb));
  stranger.send(makeFrame(kEcho, {"plain"}));
  auto reply = stranger.read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->params_, std::vector<std::string>{"plain"});
}

// Pipelined frames answered from many handler threads at once: every reply
// leaves, none is lost or doubled in the send queue.
TEST_F(TcpConnectionTest, ManyPipelinedFramesAreAllAnswered) {
  Listener listener(true);
  for (int round = 0; round < 10; ++round) {
    FrameClient client(listener.port());
    std::string bytes;
    for (uint32_t i = 1; i <= 300; ++i)
      bytes += wextest::serializeFrame(makeFrame(kEcho, {"x"}, {}, "", 0, i));
    client.sendRaw(bytes);
    std::vector<bool> seen(301, false);
    for (int i = 0; i < 300; ++i) {
      auto reply = client.read();
      ASSERT_TRUE(reply) << "round " << round << " reply " << i;
      ASSERT_LE(reply->sequence_, 300u);
      EXPECT_FALSE(seen[reply->sequence_]);
      seen[reply->sequence_] = true;
    }
  }
}

}  // namespace
