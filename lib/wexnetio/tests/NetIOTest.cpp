/*
 * Drives the network singleton through real loopback sockets to pin down how handlers are chosen
 * and how listeners behave. A test registers recorders under command codes, opens a listener or
 * its own link, sends frames and then waits on a recorder, because dispatch happens on pool
 * threads. The handler tables outlive each test, so every test that registers handlers uses codes
 * no other test here takes; a reused code would keep its first handler. Opening a listener also
 * replaces the previous one for the whole process.
 */
#include "wexnetio/NetIO.h"

#include <gtest/gtest.h>

#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "NetTestHelpers.h"
#include "TcpConnectionImpl.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;
using wextest::FrameClient;
using wextest::Listener;
using wextest::makeFrame;
using wextest::Millis;
using wextest::Recorder;
using wextest::waitUntil;

class NetIOTest : public ::testing::Test {
 protected:
  // The pools must run before any test body: ActiveTableServesOnlyOwnLinks takes an io service for
  // its link before it builds a Listener, which would otherwise start them.
  static void SetUpTestSuite() { wextest::startIoPools(0); }
};

// The same code can be held once in each table, so the active registration succeeds although the
// passive one is taken. The refused recorder must stay empty, which shows that a false return
// leaves the first handler in place.
TEST_F(NetIOTest, FirstRegistrationWinsPerTable) {
  auto first = Recorder::create();
  auto second = Recorder::create();
  auto active = Recorder::create();
  NetIO& netio = NetIO::instance();
  EXPECT_TRUE(netio.InitHandler(8, first->handler(), kHandlerTypePassive));
  EXPECT_FALSE(netio.InitHandler(8, second->handler(), kHandlerTypePassive));
  EXPECT_TRUE(netio.InitHandler(8, active->handler(), kHandlerTypeActive));
  // Any other type value means the passive table.
  EXPECT_FALSE(netio.InitHandler(8, second->handler(), static_cast<HandlerType>(7)));

  Listener listener;
  FrameClient client(listener.port());
  client.send(makeFrame(8, {"x"}));
  ASSERT_TRUE(first->waitCount(1));
  EXPECT_EQ(second->size(), 0u);
  EXPECT_EQ(active->size(), 0u);
}

// Frames of a link the server opened itself use the active table.
TEST_F(NetIOTest, ActiveTableServesOnlyOwnLinks) {
  auto passive = Recorder::create();
  auto active = Recorder::create();
  NetIO::instance().InitHandler(30, passive->handler(), kHandlerTypePassive);
  NetIO::instance().InitHandler(30, active->handler(), kHandlerTypeActive);

  // A peer that accepts our link and sends one frame on it.
  boost::asio::io_context peerIo;
  // Port 0 lets the system pick a free port, read back through local_endpoint() for the connect
  // below.
  boost::asio::ip::tcp::acceptor peer(peerIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto link = std::make_shared<TcpConnection>(Utils::instance().ioService(), "{link}", true,
                                              kHandlerTypeActive);
  // This blocking connect returns before accept() is called because the listening socket's backlog
  // completes the handshake, so one thread can play both ends.
  link->impl().socket().connect(peer.local_endpoint());
  // The test connects the raw socket itself, so it also has to mark the link connected before
  // reading starts.
  link->impl().markConnected();
  link->startReceive();
  boost::asio::ip::tcp::socket accepted(peerIo);
  peer.accept(accepted);
  const std::string frame = wextest::serializeFrame(makeFrame(30, {"reply"}));
  boost::asio::write(accepted, boost::asio::buffer(frame));
  ASSERT_TRUE(active->waitCount(1));
  EXPECT_EQ(active->all()[0]->params_, std::vector<std::string>{"reply"});
  EXPECT_EQ(active->all()[0]->connection_, link);

  // The same command on an accepted connection goes to the passive table.
  Listener listener;
  FrameClient client(listener.port());
  client.send(makeFrame(30, {"request"}));
  ASSERT_TRUE(passive->waitCount(1));
  // Still 1, from the earlier reply: the request with the same code did not reach the active
  // table.
  EXPECT_EQ(active->size(), 1u);
  link->close();
}

// The only test of this program that registers a passive default handler:
// before it exists an unknown command is dropped, afterwards it is served by
// command 0. An empty handler occupies its code and falls through too.
TEST_F(NetIOTest, UnknownCommandsFallToTheDefaultHandler) {
  auto known = Recorder::create();
  auto fallback = Recorder::create();
  NetIO& netio = NetIO::instance();
  netio.InitHandler(40, known->handler(), kHandlerTypePassive);
  // Registering an empty handler succeeds and still blocks the code, so the real handler offered
  // next is refused.
  EXPECT_TRUE(netio.InitHandler(41, RequestHandler(), kHandlerTypePassive));
  EXPECT_FALSE(netio.InitHandler(41, known->handler(), kHandlerTypePassive));

  Listener listener(false);  // strand mode: handlers in arrival order
  FrameClient client(listener.port());
  // The order matters. Once command 40 has been recorded, strand mode guarantees that 4242 was
  // already handled, and so dropped, before the default handler is registered. Otherwise the lost
  // frame could reach the fallback and upset the count of three.
  client.send(makeFrame(4242, {"lost"}));
  client.send(makeFrame(40, {"served"}));
  ASSERT_TRUE(known->waitCount(1));
  EXPECT_EQ(known->all()[0]->params_, std::vector<std::string>{"served"});

  EXPECT_TRUE(netio.InitHandler(0, fallback->handler(), kHandlerTypePassive));
  client.send(makeFrame(4242, {"to default"}));
  client.send(makeFrame(41, {"empty handler"}));
  // Four length bytes saying 5, then five bytes of data. The explicit size 9 is needed because the
  // text starts with zero bytes, which would end a plain C string at once.
  std::string shortFrame("\0\0\0\x05zzzzz", 9);  // shorter than a header
  client.sendRaw(shortFrame);
  ASSERT_TRUE(fallback->waitCount(3));
  auto all = fallback->all();
  EXPECT_EQ(all[0]->command_, 4242);
  EXPECT_EQ(all[1]->command_, 41);
  // Too short to yield a header, the frame keeps command 0 and sequence 0, and it is still
  // dispatched, marked as an error, instead of vanishing.
  EXPECT_EQ(all[2]->command_, 0);
  EXPECT_EQ(all[2]->sequence_, 0u);
  EXPECT_EQ(all[2]->state_, kRequestStateError);
  EXPECT_EQ(known->size(), 1u);
}

TEST_F(NetIOTest, ListenerOnAPortInUseThrowsNamingBind) {
  // The holder keeps listening on a port chosen by the system until the test ends, so the second
  // bind has to fail.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor holder(io, {boost::asio::ip::tcp::v4(), 0});
  const uint16_t taken = holder.local_endpoint().port();
  try {
    NetIO::instance().tcpAcceptor(taken, true, nullptr);
    FAIL() << "no exception";
  } catch (const boost::system::system_error& e) {
    // rfind with position 0 matches only at the start, so this checks that the message begins with
    // the failing step.
    EXPECT_EQ(std::string(e.what()).rfind("bind", 0), 0u) << e.what();
    EXPECT_EQ(e.code(), boost::asio::error::address_in_use);
  }
}

// Waiting for the first connection before the second client connects ties each index to its
// client. The last check needs a pool of at least two services, since with one both connections
// would share it.
TEST_F(NetIOTest, AcceptedConnectionsGetOwnIdsAndTakeServicesInTurn) {
  Listener listener;
  FrameClient a(listener.port());
  auto first = listener.waitConnection(0);
  FrameClient b(listener.port());
  auto second = listener.waitConnection(1);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->id(), second->id());
  for (const auto& c : {first, second}) {
    // Two braces around 36 characters make 38; what stands between them is not checked.
    EXPECT_EQ(c->id().size(), 38u);
    EXPECT_EQ(c->id().front(), '{');
    EXPECT_EQ(c->id().back(), '}');
  }
  // Each connection was built on the service the pool handed out next.
  EXPECT_NE(&first->impl().ioService(), &second->impl().ioService());
}

TEST_F(NetIOTest, AcceptCallbackRunsBeforeTheFirstRead) {
  auto seen = Recorder::create();
  NetIO::instance().InitHandler(50, seen->handler(), kHandlerTypePassive);
  // Atomic because the accept callback writes these flags on a pool thread while the test thread
  // reads them.
  std::atomic<bool> callbackDone{false};
  std::atomic<bool> frameBeforeCallback{false};
  Listener listener(true, [&](const TcpConnectionPtr& c) {
    // Whatever the client already sent waits until this returns.
    std::this_thread::sleep_for(Millis(50));
    if (seen->size() > 0) frameBeforeCallback = true;
    c->setConnectionProps("early", "1", "main", "");
    callbackDone = true;
  });
  FrameClient client(listener.port());
  // Sent while the callback is most likely still asleep, so a read started too early would have a
  // frame to dispatch.
  client.send(makeFrame(50));
  ASSERT_TRUE(seen->waitCount(1));
  EXPECT_TRUE(callbackDone.load());
  EXPECT_FALSE(frameBeforeCallback.load());
  EXPECT_EQ(seen->all()[0]->connection_->userID(), "early");
}

TEST_F(NetIOTest, ASecondListenerReplacesTheFirst) {
  auto seen = Recorder::create();
  NetIO::instance().InitHandler(60, seen->handler(), kHandlerTypePassive);
  Listener old;
  const uint16_t oldPort = old.port();
  {
    // The old listener is shown to work first, so that the later refusal can be put down to the
    // replacement.
    FrameClient client(oldPort);
    client.send(makeFrame(60));
    ASSERT_TRUE(seen->waitCount(1));
  }
  Listener replacement;
  EXPECT_NE(replacement.port(), oldPort);
  EXPECT_EQ(NetIO::instance().tcpListenPort(), replacement.port());
  // The replaced listener stops accepting once its pending accept has ended.
  EXPECT_TRUE(waitUntil([&] {
    // A probe that still gets in makes the check false and waitUntil tries again; such a probe may
    // itself be what completes the pending accept. Only a connect that throws ends the wait with
    // success.
    try {
      FrameClient probe(oldPort);
      return false;
    } catch (const std::runtime_error&) {
      return true;
    }
  }));
  FrameClient client(replacement.port());
  client.send(makeFrame(60));
  // One frame came through the old listener and one through the new, so the count of 2 also shows
  // that registered handlers survive the change.
  EXPECT_TRUE(seen->waitCount(2));
}

TEST_F(NetIOTest, MacListIsEmpty) {
  EXPECT_TRUE(NetIO::instance().macList("eth0", "x").empty());
  EXPECT_TRUE(NetIO::instance().macList("", "").empty());
}

}  // namespace
