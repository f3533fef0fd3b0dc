// The connection registry through the NetIO exports, with real accepted
// connections whose clients go away, so removals come from the connections'
// own failure reports.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "NetTestHelpers.h"
#include "TcpConnectionImpl.h"
#include "wexutils/Utils.h"

namespace {

using namespace wextest;
using nio::NetIO;
using nio::TcpConnectionPtr;
using boost::asio::ip::udp;
using TorvikServer::WexUtils::Utils;

// The arguments of one callback call, in the order the callback receives them: user, session type,
// connection type, connection id.
struct Removal {
  std::string user, session, type, id;
};

// Records the remove-session callback's calls.
class Removals {
 public:
  // The callback captures the shared state and not this object, so a call still running on an I/O
  // thread while the test ends writes to memory that is alive.
  Removals() : state_(std::make_shared<State>()) {
    auto state = state_;
    NetIO::instance().setRemoveSessionCallBack(
        [state](const std::string& u, const std::string& s, const std::string& t,
                const std::string& id) {
          std::lock_guard<std::mutex> lock(state->mutex);
          state->calls.push_back({u, s, t, id});
        });
  }
  // The callback is process-wide; left in place, it would go on recording removals of later tests.
  ~Removals() { NetIO::instance().setRemoveSessionCallBack(nullptr); }
  // Returns a copy taken under the lock, so a test can inspect it while further calls arrive.
  std::vector<Removal> calls() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->calls;
  }
  // Passes with more than n calls too; a test that wants an exact number checks the size
  // afterwards.
  bool waitCount(std::size_t n) {
    return waitUntil([&] { return calls().size() >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<Removal> calls;
  };
  std::shared_ptr<State> state_;
};

// A connected pair: the client and the server's accepted connection.
struct Pair {
  std::unique_ptr<FrameClient> client;
  TcpConnectionPtr server;
};

// Gives each test its own listener and real connections, while the registry behind NetIO is shared
// by the whole process. Tests therefore use their own user names, compare totals with a value
// taken beforehand and unregister what they added.
class SessionManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startIoPools(4); }

  void SetUp() override { listener_ = std::make_unique<Listener>(); }

  // The client connects first and the server side is then picked by its accept index, so
  // connections have to be made one after another for the two ends to belong together. The check
  // is an EXPECT because a fatal assertion cannot be used in a function that returns a value.
  Pair connect() {
    Pair p;
    p.client = std::make_unique<FrameClient>(listener_->port());
    p.server = listener_->waitConnection(accepted_++);
    EXPECT_TRUE(p.server);
    return p;
  }

  // Closes the client and waits until the server side has reported the
  // failure: the closing and the report run in one handler on the
  // connection's strand, so a job posted there after the socket shows closed
  // runs after the report.
  static void fail(Pair& p) {
    p.client->close();
    ASSERT_TRUE(waitUntil([&] { return p.server->ip() == "0.0.0.0"; }));
    std::promise<void> done;
    boost::asio::post(p.server->impl().strand(), [&done] { done.set_value(); });
    done.get_future().wait();
  }

  static std::string userKey(const char* name) {
    // Unique per test: the registry is process-wide.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For example, userKey("u2") gives "u2@" followed by the running test's name. The registry
    // stores it in upper case, so comparisons with reported names convert it first.
    return std::string(name) + "@" + info->name();
  }

  std::unique_ptr<Listener> listener_;
  // Index of the next accepted connection. It starts at 0 with each test's new fixture, as the new
  // listener does.
  std::size_t accepted_ = 0;
};

TEST_F(SessionManagerTest, ReplacedConnectionLeavesSilentlyAndTheRegisteredOneNotifiesOnce) {
  NetIO& netio = NetIO::instance();
  Removals removals;
  const std::string user = userKey("u1");
  Pair a = connect();
  Pair b = connect();
  netio.addConnection(user, "1", "login", a.server);
  // The same three keys again: b takes a's place, and the user still counts one connection.
  netio.addConnection(user, "1", "login", b.server);
  EXPECT_EQ(netio.connection(user, "1", "login"), b.server);
  EXPECT_EQ(netio.userConnectionNumber(user), "1");

  // A stale id removes nothing.
  netio.removeConnection(user, "1", "login", a.server->id());
  EXPECT_EQ(netio.connection(user, "1", "login"), b.server);

  fail(a);
  EXPECT_EQ(netio.connection(user, "1", "login"), b.server);
  // An empty list proves something here because fail() returns only after a's report has run.
  EXPECT_TRUE(removals.calls().empty());

  fail(b);
  ASSERT_TRUE(removals.waitCount(1));
  const auto calls = removals.calls();
  // waitCount would accept more calls, so the exact number is checked on the copy.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].user, Utils::instance().toUpper(user));
  EXPECT_EQ(calls[0].session, "1");
  EXPECT_EQ(calls[0].type, "login");
  EXPECT_EQ(calls[0].id, b.server->id());
  EXPECT_FALSE(netio.connection(user, "1", "login"));
  EXPECT_EQ(netio.userConnectionNumber(user), "0");
}

TEST_F(SessionManagerTest, RemovingTheLastConnectionsRemovesTheSessionTypeThenTheUser) {
  NetIO& netio = NetIO::instance();
  Removals removals;
  const std::string user = userKey("u2");
  Pair desk = connect();
  Pair mobile = connect();
  // Totals cover the whole process and come as strings, so they are converted and only the change
  // is checked.
  const std::size_t usersBefore = std::stoul(netio.onlineUsersNumber());
  const std::size_t connectionsBefore = std::stoul(netio.connectionsNumber());
  netio.addConnection(user, "1", "login", desk.server);
  netio.addConnection(user, "5", "login", mobile.server);
  EXPECT_EQ(netio.userConnectionNumber(user), "2");
  // Two connections of one user add one to the users and two to the connections.
  EXPECT_EQ(std::stoul(netio.onlineUsersNumber()), usersBefore + 1);
  EXPECT_EQ(std::stoul(netio.connectionsNumber()), connectionsBefore + 2);

  netio.removeConnection(user, "1", "login", desk.server->id());
  // The user stays while one session type is left; removing the second one below takes the user
  // out of the count.
  EXPECT_EQ(netio.userConnections(user), std::vector<TcpConnectionPtr>{mobile.server});
  netio.removeConnection(user, "5", "login", mobile.server->id());
  EXPECT_TRUE(netio.userConnections(user).empty());
  EXPECT_EQ(std::stoul(netio.onlineUsersNumber()), usersBefore);
  EXPECT_EQ(std::stoul(netio.connectionsNumber()), connectionsBefore);

  // Removal by the server itself never notifies, and the connections'
  // later failures find nothing registered.
  fail(desk);
  fail(mobile);
  EXPECT_TRUE(removals.calls().empty());
}

TEST_F(SessionManagerTest, KeysAreUpperCasedAndConnectionsOrderedBySessionThenConnectionType) {
  NetIO& netio = NetIO::instance();
  const std::string user = userKey("MixedCase");
  Pair p1 = connect(), p2 = connect(), p3 = connect();
  netio.addConnection(user, "6", "a", p1.server);
  netio.addConnection(Utils::instance().toLower(user), "1", "b", p2.server);
  // One user in three spellings. Added as 6/a, 1/b, 1/a, the connections must come back as 1/a,
  // 1/b, 6/a, which is p3, p2, p1.
  netio.addConnection(Utils::instance().toUpper(user), "1", "a", p3.server);

  const std::string upper = Utils::instance().toUpper(user);
  EXPECT_EQ(netio.userConnections(user),
            (std::vector<TcpConnectionPtr>{p3.server, p2.server, p1.server}));
  EXPECT_EQ(netio.connection(Utils::instance().toLower(user), "6", "a"), p1.server);
  EXPECT_EQ(p2.server->userID(), upper);
  EXPECT_EQ(p2.server->sessionType(), "1");
  EXPECT_EQ(p2.server->connectionType(), "b");
  // addConnection is given no server name, so the property stays empty.
  EXPECT_EQ(p2.server->ServerName(), "");
  const auto users = netio.onlineUsers();
  EXPECT_NE(std::find(users.begin(), users.end(), upper), users.end());
  EXPECT_TRUE(std::is_sorted(users.begin(), users.end()));

  // One frame to every connection of the user.
  auto notice = std::make_shared<nio::ResponseBuffer>(makeFrame(818, {"hello"}));
  netio.userConnectionsSendResponseBuffer(user, notice);
  for (Pair* p : {&p1, &p2, &p3}) {
    auto got = p->client->read();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->command_, 818);
    EXPECT_EQ(got->params_, std::vector<std::string>{"hello"});
  }
  // The registry shares ownership of its connections and would keep them past the test. The keys
  // are read back from the connections, where registering stored them.
  for (Pair* p : {&p1, &p2, &p3})
    netio.removeConnection(user, p->server->sessionType(), p->server->connectionType(),
                           p->server->id());
}

TEST_F(SessionManagerTest, UnknownKeysGiveEmptyResultsAndModifyRegistersNothing) {
  NetIO& netio = NetIO::instance();
  const std::string user = userKey("nobody");
  Pair p = connect();
  EXPECT_EQ(netio.userConnectionNumber(user), "0");
  EXPECT_TRUE(netio.userConnections(user).empty());
  EXPECT_FALSE(netio.connection(user, "1", "login"));
  // Neither this call nor the send after it has a result to check; they must simply return for a
  // user the registry does not know.
  netio.removeConnection(user, "1", "login", p.server->id());
  netio.userConnectionsSendResponseBuffer(user, std::make_shared<nio::ResponseBuffer>());

  netio.modifyConnection(user, "1", "login", p.server);
  EXPECT_FALSE(netio.connection(user, "1", "login"));
  // With no entry to modify, the connection's own properties stay untouched as well.
  EXPECT_EQ(p.server->userID(), "");
}

TEST_F(SessionManagerTest, ModifiedConnectionTakesThePropertiesButNotTheFailureReport) {
  NetIO& netio = NetIO::instance();
  Removals removals;
  const std::string user = userKey("u3");
  Pair a = connect();
  Pair b = connect();
  netio.addConnection(user, "4", "login", a.server);
  netio.modifyConnection(user, "4", "login", b.server);
  EXPECT_EQ(netio.connection(user, "4", "login"), b.server);
  EXPECT_EQ(b.server->userID(), Utils::instance().toUpper(user));

  fail(b);
  // Unlike a connection given to addConnection, b's failure does not reach the registry: the
  // closed connection stays registered until it is removed by hand.
  EXPECT_EQ(netio.connection(user, "4", "login"), b.server);
  EXPECT_TRUE(removals.calls().empty());
  // Needs b's id, since an id other than the registered one removes nothing.
  netio.removeConnection(user, "4", "login", b.server->id());
}

TEST_F(SessionManagerTest, RemoveSessionCallbackMayUseTheRegistryAndReplaceItself) {
  NetIO& netio = NetIO::instance();
  const std::string user = userKey("u4");
  Pair first = connect();
  Pair second = connect();
  netio.addConnection(user, "1", "login", first.server);
  netio.addConnection(user, "5", "login", second.server);

  // The callback runs under the registry's lock on the failing connection's
  // thread: it looks the user up, removes the user's other connection and
  // installs another callback.
  auto seen = std::make_shared<std::promise<std::string>>();
  // The calls back into the registry come from the thread that already holds its lock, so the lock
  // must admit its owner again. The failing connection is gone from the registry by now, so the
  // count read first is "1", the second connection.
  netio.setRemoveSessionCallBack([seen, &netio](const std::string& u, const std::string&,
                                                const std::string&, const std::string&) {
    const std::string left = netio.userConnectionNumber(u);
    for (const TcpConnectionPtr& c : netio.userConnections(u))
      netio.removeConnection(u, c->sessionType(), c->connectionType(), c->id());
    // Replaces the callback while it runs. The next line still uses the captured promise, so the
    // registry must keep the running callback alive until it returns.
    netio.setRemoveSessionCallBack(nullptr);
    seen->set_value(left);
  });
  fail(first);
  auto result = seen->get_future();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  // The value was read before the loop removed the second connection; the registry itself shows
  // "0" afterwards.
  EXPECT_EQ(result.get(), "1");
  EXPECT_EQ(netio.userConnectionNumber(user), "0");
}

// Works on the endpoint map alone, without connections, so it does without the fixture and its I/O
// threads.
TEST(UdpEndpointMap, KeepsTheFirstEndpointUntilModifiedOrRemoved) {
  NetIO& netio = NetIO::instance();
  const std::string user = "endpoint@test";
  const udp::endpoint none = netio.endpoint(user);
  EXPECT_EQ(none.address().to_string(), "0.0.0.0");
  EXPECT_EQ(none.port(), 0);
  EXPECT_TRUE(none.address().is_v4());

  const std::size_t before = std::stoul(netio.userEndpointNumbers());
  const udp::endpoint first(boost::asio::ip::make_address("127.0.0.1"), 4000);
  const udp::endpoint second(boost::asio::ip::make_address("::1"), 5000);
  // Modifying an unknown user adds nothing, so the port is still 0.
  netio.modifyEndpoint(user, first);
  EXPECT_EQ(netio.endpoint(user).port(), 0);
  netio.addEndpoint(user, first);
  // The same user in upper case: the entry exists, so the first endpoint stays and the count grows
  // by one, not two.
  netio.addEndpoint("ENDPOINT@TEST", second);
  EXPECT_EQ(netio.endpoint(user), first);
  EXPECT_EQ(std::stoul(netio.userEndpointNumbers()), before + 1);
  netio.modifyEndpoint(user, second);
  EXPECT_EQ(netio.endpoint(user), second);
  netio.removeEndpoint(user);
  // Removing a user who is already gone changes nothing, as the final count confirms.
  netio.removeEndpoint(user);
  EXPECT_EQ(netio.endpoint(user).port(), 0);
  EXPECT_EQ(std::stoul(netio.userEndpointNumbers()), before);
}

}  // namespace
