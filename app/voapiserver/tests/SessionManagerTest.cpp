// The registry of waiting text connections, over real connections.
#include "wexnetio4/SessionManager.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/IoPools.h"
#include "core/Wait.h"
#include "wexnetio4/NetIO.h"
#include "wexnetio4/TcpConnection.h"
#include "wexutils/Utils.h"

namespace {

using namespace TorvikServer;
using WexNetIO4::TcpConnectionPtr;

// A text connection accepted by the real listener, with the client's socket.
struct Accepted {
  // The two ends of one connection. Destroying the struct closes the client's socket, so keep it
  // alive for as long as the connection should stay open.
  TcpConnectionPtr server;
  std::unique_ptr<boost::asio::ip::tcp::socket> client;
};

// Gathers accepted connections from the listener's callback. The mutex guards accepted_, which the
// callback fills while the test thread reads it.
class TextRegistryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { wextest::startIoPools(); }

  void SetUp() override {
    // Port 0 lets the system choose a free port, which connect() then asks for.
    WexNetIO4::NetIO::instance().tcpAcceptor(0, 0, true, [this](const TcpConnectionPtr& c) {
      std::lock_guard<std::mutex> lock(mutex_);
      accepted_.push_back(c);
    });
  }

  Accepted connect() {
    Accepted a;
    // Counted before the connect: the server may accept before it returns.
    const std::size_t before = count();
    a.client = std::make_unique<boost::asio::ip::tcp::socket>(io_);
    a.client->connect({boost::asio::ip::make_address("127.0.0.1"),
                       WexNetIO4::NetIO::instance().tcpListenPort()});
    EXPECT_TRUE(wextest::waitUntil([&] { return count() > before; }));
    std::lock_guard<std::mutex> lock(mutex_);
    // The newest entry is the right one only because tests connect one at a time.
    a.server = accepted_.back();
    return a;
  }

  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_.size();
  }

  // Never run: the client sockets use only blocking calls. It must outlive them, which holds
  // because the tests keep them in local variables.
  boost::asio::io_context io_;
  std::mutex mutex_;
  std::vector<TcpConnectionPtr> accepted_;
};

TEST_F(TextRegistryTest, ReplacedEntriesAndAClosedConnectionTakesAllItsEntries) {
  WexNetIO4::NetIO& netio = WexNetIO4::NetIO::instance();
  Accepted first = connect();
  Accepted second = connect();
  netio.addConnection("7", "3", "login", first.server);
  netio.addConnection("7", "3", "login", second.server);
  EXPECT_EQ(second.server, netio.connection("7", "3", "login")) << "replaced";
  // Key 7 now belongs to the second connection, so the first one's close must compare owners
  // before it removes anything.
  first.client->close();
  ASSERT_TRUE(wextest::waitUntil([&] { return first.server->isClosed(); }));
  EXPECT_EQ(second.server, netio.connection("7", "3", "login")) << "the replaced one removes nothing";

  // One connection waiting for several answers (as for 1004) under four keys.
  for (const char* key : {"8", "9", "10"}) netio.addConnection(key, "3", "login", second.server);
  // Removal names the connection's id besides the key. The repeat returns false because the entry
  // is already gone.
  EXPECT_TRUE(netio.removeConnection("8", "3", "login", second.server->id()));
  EXPECT_FALSE(netio.removeConnection("8", "3", "login", second.server->id()));
  // Keys 7, 9 and 10 are still held by this connection, and its close has to clear all three.
  second.client->close();
  // Cleanup runs on another thread, hence the wait. It watches key 10 alone, so the checks below
  // rely on the other keys being gone by then too.
  ASSERT_TRUE(wextest::waitUntil([&] { return !netio.connection("10", "3", "login"); }));
  EXPECT_FALSE(netio.connection("7", "3", "login"));
  EXPECT_FALSE(netio.connection("9", "3", "login"));
  EXPECT_EQ(0u, netio.connectionsNumber());
}

}  // namespace
