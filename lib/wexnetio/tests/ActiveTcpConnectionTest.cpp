// Outgoing links against FakePeer: resolution, connection, the connect
// callback, the log lines, and frames dispatched to the active table.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "ActiveTcpConnection.h"
#include "NetTestHelpers.h"
#include "core/Gate.h"
#include "core/TempDir.h"
#include "net/FakePeer.h"
#include "wexutils/Utils.h"

namespace {

using namespace wextest;
using nio::ActiveTcpConnection;
using nio::TcpConnectionPtr;
using TorvikServer::WexUtils::Utils;

struct Attempt {
  std::promise<boost::system::error_code> result;
  std::string ip;
  uint16_t port = 0;
};

std::shared_ptr<ActiveTcpConnection> makeLink(const std::string& host, uint16_t port) {
  return std::make_shared<ActiveTcpConnection>(Utils::instance().ioService(),
                                               Utils::instance().randUuidToStringWithBraces(),
                                               host, port, "peer-1", "4", true);
}

class ActiveTcpConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    startIoPools(4);
    Router::install({16, 200}, nio::kHandlerTypeActive);
  }
};

TEST_F(ActiveTcpConnectionTest, ConnectsSendsFromTheCallbackAndDispatchesToTheActiveTable) {
  FakePeer::Options options;
  options.requireLogin = false;
  FakePeer peer(options);
  peer.on(200, FakePeer::echo());
  auto recorder = Recorder::create();
  Route route(recorder->handler(), nio::kHandlerTypeActive);

  auto link = makeLink("127.0.0.1", peer.port());
  auto attempt = std::make_shared<Attempt>();
  link->setConnectCallBack([attempt](const TcpConnectionPtr& l, const boost::system::error_code& e) {
    attempt->ip = l->ip();
    attempt->port = l->port();
    // Queued before the link starts receiving.
    l->sendBundleMessage(std::make_shared<nio::ResponseBuffer>(makeFrame(200, {"first"})));
    attempt->result.set_value(e);
  });
  link->connect();
  auto result = attempt->result.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_EQ(attempt->ip, "127.0.0.1");
  EXPECT_EQ(attempt->port, peer.port());
  EXPECT_EQ(link->edgeId(), "peer-1");
  EXPECT_EQ(link->edgeType(), "4");
  EXPECT_EQ(link->userID(), "");

  ASSERT_TRUE(recorder->waitCount(1));
  const auto echo = recorder->all().at(0);
  EXPECT_EQ(echo->command_, 200);
  EXPECT_EQ(echo->params_, std::vector<std::string>{"first"});
  EXPECT_EQ(echo->connection_, link);
  link->close();
}

TEST_F(ActiveTcpConnectionTest, RefusedAndUnresolvableAttemptsReachTheCallbackAndTheLog) {
  TempDir dir("netio-active");
  const std::string logPath = dir.file("log.txt");
  std::ofstream log(logPath);
  Utils::instance().initLogger(TorvikServer::WexUtils::DEBUG, &log);

  // A port nobody listens on any more.
  uint16_t closedPort;
  {
    FakePeer gone;
    closedPort = gone.port();
  }
  struct Case {
    std::string host;
    uint16_t port;
    std::string line;
  } cases[] = {
      {"127.0.0.1", closedPort, "Connect to "},
      {"no-such-host.invalid", 40000, "Resolver "},
  };
  for (const auto& c : cases) {
    auto link = makeLink(c.host, c.port);
    auto attempt = std::make_shared<Attempt>();
    link->setConnectCallBack(
        [attempt](const TcpConnectionPtr&, const boost::system::error_code& e) {
          attempt->result.set_value(e);
        });
    link->connect();
    auto result = attempt->result.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(15)), std::future_status::ready) << c.host;
    EXPECT_TRUE(result.get()) << c.host;
    const std::string expected = c.line + link->id() + "(" + c.host + ":" + std::to_string(c.port) + "): ";
    EXPECT_TRUE(waitUntil([&] { return readFile(logPath).find(expected) != std::string::npos; }))
        << expected;
  }
  // The numeric host resolves to itself; a port above 32767 stays unsigned.
  FakePeer peer;
  auto link = makeLink("127.0.0.1", peer.port());
  link->connect();
  const std::string resolved = "Resolved " + link->id() + "(127.0.0.1:" +
                               std::to_string(peer.port()) + "): 127.0.0.1:" +
                               std::to_string(peer.port());
  EXPECT_TRUE(waitUntil([&] { return readFile(logPath).find(resolved) != std::string::npos; }));
  EXPECT_TRUE(waitUntil([&] {
    return readFile(logPath).find("Connect to " + link->id() + "(127.0.0.1:" +
                                  std::to_string(peer.port()) + "): success") != std::string::npos;
  }));
  auto high = makeLink("127.0.0.1", 40000);
  high->connect();
  EXPECT_TRUE(waitUntil([&] {
    return readFile(logPath).find("Resolved " + high->id() + "(127.0.0.1:40000): 127.0.0.1:40000") !=
           std::string::npos;
  }));
  link->close();
  Utils::instance().initLogger(TorvikServer::WexUtils::ERROR, nullptr);
}

}  // namespace

namespace {

// A name service that does not answer holds only the lookup: the link's
// I/O thread, which serves every other connection of its service, goes on,
// and the connect follows once the name is found.
TEST_F(ActiveTcpConnectionTest, ASlowLookupLeavesTheLinksThreadFree) {
  FakePeer::Options options;
  options.requireLogin = false;
  FakePeer peer(options);
  auto answer = std::make_shared<Gate>();
  std::atomic<int> lookups{0};
  ActiveTcpConnection::setHostLookup(
      [answer, &lookups](const std::string&, const std::string& port,
                         std::vector<boost::asio::ip::tcp::endpoint>& out) {
        ++lookups;
        answer->wait();
        out.emplace_back(boost::asio::ip::make_address("127.0.0.1"),
                         static_cast<uint16_t>(std::stoi(port)));
        return boost::system::error_code();
      });
  auto link = makeLink("slow-name.invalid", peer.port());
  auto attempt = std::make_shared<Attempt>();
  link->setConnectCallBack([attempt](const TcpConnectionPtr&, const boost::system::error_code& e) {
    attempt->result.set_value(e);
  });
  link->connect();
  ASSERT_TRUE(waitUntil([&] { return lookups.load() == 1; }));
  // The link's own service runs another job while the lookup waits.
  std::promise<void> ran;
  boost::asio::post(link->ioService(), [&ran] { ran.set_value(); });
  const bool free = ran.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  answer->open();
  ActiveTcpConnection::setHostLookup(nullptr);
  EXPECT_TRUE(free) << "the lookup held the link's thread";
  auto result = attempt->result.get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(peer.waitFor([](FakePeer& p) { return p.acceptedLinks() == 1; }));
  link->close();
}

}  // namespace
