// Edge sessions and edge requests against FakePeer over loopback. The
// manager's clock is a manual one and its timer runs every few milliseconds,
// so minutes of link watching pass in a moment; a link's silence, which the
// connection measures itself, is shortened where a test needs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "ActiveTcpConnection.h"
#include "EdgeSessionMgr.h"
#include "TcpConnectionImpl.h"
#include "NetTestHelpers.h"
#include "core/Gate.h"
#include "net/FakePeer.h"
#include "wexnetio/EdgeLogin.h"
#include "wexnetio/EdgePeriods.h"
#include "wexnetio/EdgeRequest.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

namespace {

using namespace wextest;
using nio::EdgeRequest;
using nio::EdgeRequestPtr;
using nio::EdgeSessionMgr;
using nio::NetIO;
using nio::TcpConnectionPtr;
using TorvikServer::WexUtils::Utils;

const char* const kEdgeKey = "edge-test-key";
const char* const kServerName = "EdgeTestServer";

// The manager's clock, moved by the tests.
std::atomic<int64_t> gNowMs{0};

int64_t nowSeconds() { return gNowMs.load() / 1000; }

void advance(std::chrono::seconds by) { gNowMs += by.count() * 1000; }

// Waits for two complete timer runs: one that may have read the clock
// before a change, and one that surely read it after.
bool waitTimerRuns(uint64_t runs = 2) {
  const uint64_t start = EdgeSessionMgr::instance().timerRuns();
  return waitUntil([&] { return EdgeSessionMgr::instance().timerRuns() >= start + runs; });
}

nio::EdgeSessionState stateOf(const std::string& type, const std::string& id) {
  auto s = EdgeSessionMgr::instance().sessionState(type, id);
  return s ? *s : nio::EdgeSessionState{};
}

// What the server side of these tests saw on its links: login answers,
// replies matched to their edge requests, and heartbeat calls.
struct ServerSide {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<nio::RequestBufferPtr> refusals;
  std::map<uint32_t, std::pair<EdgeRequestPtr, nio::RequestBufferPtr>> matched;
  std::size_t unmatched = 0;
  std::map<std::string, int> heartbeats;  // by session id
  std::vector<EdgeRequestPtr> timedOut;

  template <typename Pred>
  bool wait(Pred pred, Millis timeout = Millis(10000)) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, pred);
  }
};

ServerSide& side() {
  static ServerSide* s = new ServerSide;
  return *s;
}

wextest::Gate& replyGate() {
  static wextest::Gate* gate = new wextest::Gate;
  return *gate;
}

// The server's handler of frames on its own links.
void onActiveFrame(const nio::RequestBufferPtr& r) {
  NetIO& netio = NetIO::instance();
  ServerSide& s = side();
  if (r->command_ == 16) {
    if (nio::edgeLoginAccepted(*r)) {
      netio.AddVerifiedEdgeConnection(r->connection_);
      return;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.refusals.push_back(r);
    s.cv.notify_all();
    return;
  }
  if (r->command_ == 113) return;
  // Replies of 203 are handled on the asynchronous pool once the test lets them.
  if (r->command_ == 203) replyGate().wait();
  // A reply: find the request it answers by its sequence number.
  EdgeRequestPtr pending = netio.GetEdgeRequest(r->sequence_);
  std::lock_guard<std::mutex> lock(s.mutex);
  if (pending && netio.RemoveEdgeRequest(r->sequence_))
    s.matched[r->sequence_] = {pending, r};
  else
    ++s.unmatched;
  s.cv.notify_all();
}

void sendLogin(const TcpConnectionPtr& link, const std::string&) {
  link->sendBundleMessage(
      std::make_shared<nio::ResponseBuffer>(makeEdgeLogin(kServerName, "2", link->id(), kEdgeKey)));
}

void sendKeepAlive(const TcpConnectionPtr& link, const std::string& id) {
  {
    std::lock_guard<std::mutex> lock(side().mutex);
    ++side().heartbeats[id];
    side().cv.notify_all();
  }
  link->sendBundleMessage(std::make_shared<nio::ResponseBuffer>(makeFrame(113)));
}

int heartbeatsOf(const std::string& id) {
  std::lock_guard<std::mutex> lock(side().mutex);
  return side().heartbeats[id];
}

std::atomic<uint32_t> gSequence{1000};

EdgeRequestPtr makeRequest(uint16_t command, std::vector<std::string> params = {}) {
  auto r = std::make_shared<EdgeRequest>();
  r->response_ = std::make_shared<nio::ResponseBuffer>(
      makeFrame(command, std::move(params), {}, {}, nio::kCipherNone, gSequence++));
  r->sequence_ = 7;
  r->time_ = nowSeconds();
  return r;
}

class EdgeSessionMgrTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    startIoPools(4);
    gNowMs = 1700000000000LL;
    nio::setEdgeClock([] { return gNowMs.load(); });
    nio::EdgePeriods periods;
    periods.timer = Millis(5);
    nio::setEdgePeriods(periods);
    Router::install({16, 113, 200, 201, 202}, nio::kHandlerTypeActive);
    Router::install({203}, nio::kHandlerTypeActive, nio::kHandlerBlocking);
    Router::set(onActiveFrame, nio::kHandlerTypeActive);
    NetIO::instance().SetEdgeRequestTimeOutCallBack([](const EdgeRequestPtr& r) {
      std::lock_guard<std::mutex> lock(side().mutex);
      side().timedOut.push_back(r);
      side().cv.notify_all();
    });
  }

  // A type of its own per test: sessions and their types are never removed.
  static std::string uniqueType() {
    return std::string("t-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Peers live until the program ends, so no later peer gets the port of an
  // earlier one whose sessions still try to reach it.
  static FakePeer& newPeer(const FakePeer::Options& options) { return *new FakePeer(options); }

  static FakePeer::Options peerOptions() {
    FakePeer::Options o;
    o.edgeKey = kEdgeKey;
    return o;
  }

  static void start(const std::string& type, const std::string& id, int links, uint16_t port) {
    NetIO::instance().StartNewEdgeSessions(type, id, links, "127.0.0.1", port, sendLogin,
                                           sendKeepAlive, true);
  }

  static bool waitVerified(const std::string& type, const std::string& id, std::size_t n) {
    return waitUntil([&] { return stateOf(type, id).verified == n; }, Millis(10000));
  }

  struct OnEachLink {
    std::vector<TcpConnectionPtr> links;
    std::vector<EdgeRequestPtr> pending;
  };

  // A session of two verified links to a peer that records 202 and stays
  // silent, and one request of 202 waiting on each link.
  static void sendOnEachOfTwoLinks(FakePeer& peer, const std::string& type, OnEachLink& out) {
    start(type, "p1", 2, peer.port());
    ASSERT_TRUE(waitVerified(type, "p1", 2));
    for (int i = 0; i < 2; ++i) out.links.push_back(NetIO::instance().GetEdgeConnection(type));
    ASSERT_NE(out.links[0], out.links[1]);
    for (const auto& link : out.links) {
      out.pending.push_back(makeRequest(202));
      // The near rule puts each request on the link of that service.
      ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, out.pending.back(), false, &link->ioService()));
    }
    ASSERT_TRUE(peer.waitCount(202, 2));
  }

  static std::size_t timedOutCount() {
    std::lock_guard<std::mutex> lock(side().mutex);
    return side().timedOut.size();
  }
};

TEST_F(EdgeSessionMgrTest, LogsInAndMatchesRepliesByRequestId) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(200, FakePeer::echo());
  const std::string type = uniqueType();
  start(type, "p1", 2, peer.port());
  ASSERT_TRUE(peer.waitLogins(2));
  ASSERT_TRUE(waitVerified(type, "p1", 2));
  const auto login = peer.frames(16).at(0).request;
  EXPECT_EQ(login->params_.at(0), kServerName);
  EXPECT_EQ(login->params_.at(3), nio::edgeLoginDigest(kEdgeKey, kServerName, login->params_[2]));

  EdgeRequestPtr request = makeRequest(200, {"ping"});
  const uint32_t seq = request->response_->sequence_;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, request, false));
  ASSERT_TRUE(side().wait([&] { return side().matched.count(seq) > 0; }));
  {
    std::lock_guard<std::mutex> lock(side().mutex);
    EXPECT_EQ(side().matched[seq].first, request);
    EXPECT_EQ(side().matched[seq].second->params_, std::vector<std::string>{"ping"});
  }
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(seq));
  EXPECT_FALSE(NetIO::instance().RemoveEdgeRequest(seq));

  // The link the frame left on is a verified link of the type.
  TcpConnectionPtr link = NetIO::instance().GetEdgeConnection(type);
  ASSERT_TRUE(link);
  auto active = std::dynamic_pointer_cast<nio::ActiveTcpConnection>(link);
  ASSERT_TRUE(active);
  EXPECT_EQ(active->edgeType(), type);
  EXPECT_EQ(active->edgeId(), "p1");
  EXPECT_EQ(link->userID(), "");
}

TEST_F(EdgeSessionMgrTest, RefusedLoginIsNotAVerifiedLink) {
  FakePeer::Options options = peerOptions();
  options.edgeKey = "another-installation";
  FakePeer& peer = newPeer(options);
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(peer.waitFor([](FakePeer& p) { return p.loginsRefused() >= 1; }));
  ASSERT_TRUE(side().wait([&] {
    for (const auto& r : side().refusals)
      if (r->connection_ && std::static_pointer_cast<nio::ActiveTcpConnection>(r->connection_)
                                    ->edgeType() == type)
        return true;
    return false;
  }));
  {
    std::lock_guard<std::mutex> lock(side().mutex);
    const auto& refusal = side().refusals.back();
    EXPECT_EQ(refusal->flag_, 1);
    EXPECT_EQ(refusal->params_.back(), "912");
  }
  // Frames wait for a link that never comes; the peer sees none of them.
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(200), true));
  EXPECT_FALSE(NetIO::instance().GetEdgeConnection(type));
  const auto s = stateOf(type, "p1");
  EXPECT_EQ(s.verified, 0u);
  EXPECT_EQ(s.waiting, 1u);
  EXPECT_EQ(peer.count(200), 0u);
}

TEST_F(EdgeSessionMgrTest, FramesSentBeforeVerificationLeaveInOrderOnOneLink) {
  FakePeer& peer = newPeer(peerOptions());
  // The login stays unanswered until the test answers it.
  peer.on(16, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 2, peer.port());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(201, {std::to_string(i)}), true));
  EXPECT_EQ(stateOf(type, "p1").waiting, 5u);
  auto login = peer.take(16);
  ASSERT_TRUE(login);
  ASSERT_TRUE(peer.answerLogin(*login));
  ASSERT_TRUE(peer.waitCount(201, 5));
  const auto got = peer.frames(201);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].request->params_.at(0), std::to_string(i));
    EXPECT_EQ(got[i].link, login->link);
    EXPECT_TRUE(got[i].verified);
  }
  EXPECT_EQ(stateOf(type, "p1").waiting, 0u);
}

TEST_F(EdgeSessionMgrTest, HeartbeatEveryPeriodOnEachVerifiedLink) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  const std::string id = type + "-hb";
  start(type, id, 2, peer.port());
  ASSERT_TRUE(waitVerified(type, id, 2));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(heartbeatsOf(id), 0);
  advance(std::chrono::seconds(19));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(heartbeatsOf(id), 0);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(peer.waitCount(113, 2));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(heartbeatsOf(id), 2);
  std::set<int> links;
  for (const auto& f : peer.frames(113)) links.insert(f.link);
  EXPECT_EQ(links.size(), 2u);
}

TEST_F(EdgeSessionMgrTest, SurvivesThePeersRestart) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(200, FakePeer::echo());
  const std::string type = uniqueType();
  start(type, "p1", 2, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 2));

  peer.stop();
  // The failed links are dropped and re-created at the next check; those
  // attempts are refused, and the next ones wait for the reconnect delay.
  ASSERT_TRUE(waitUntil([&] {
    const auto s = stateOf(type, "p1");
    return s.linkCount == 0 && s.lastFailureMs == gNowMs.load();
  }));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(stateOf(type, "p1").linkCount, 0);

  peer.start();
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(stateOf(type, "p1").linkCount, 0);
  advance(std::chrono::seconds(10));
  ASSERT_TRUE(waitVerified(type, "p1", 2));
  EXPECT_EQ(stateOf(type, "p1").linkCount, 2);

  EdgeRequestPtr request = makeRequest(200, {"after restart"});
  const uint32_t seq = request->response_->sequence_;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, "p1", request, false));
  ASSERT_TRUE(side().wait([&] { return side().matched.count(seq) > 0; }));
}

TEST_F(EdgeSessionMgrTest, FailedLinkIsReplacedAtTheNextCheckWithoutTheReconnectDelay) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(203, FakePeer::close());
  const std::string type = uniqueType();
  start(type, "p1", 2, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 2));
  // The peer drops the link the frame came on; no attempt failed, so the
  // missing link comes back without the clock moving.
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(203), true));
  ASSERT_TRUE(peer.waitLogins(3));
  ASSERT_TRUE(waitVerified(type, "p1", 2));
  ASSERT_TRUE(peer.waitFor([](FakePeer& p) { return p.openLinks() == 2; }));
  EXPECT_EQ(stateOf(type, "p1").linkCount, 2);
}

TEST_F(EdgeSessionMgrTest, ReplacesASilentLinkKeepingTheCount) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  const TcpConnectionPtr first = NetIO::instance().GetEdgeConnection(type);
  ASSERT_TRUE(first);

  const auto idle = nio::TcpConnection::idleCheckPeriod();
  nio::TcpConnection::setIdleCheckPeriod(Millis(300));
  // The clock stands still, so no heartbeat keeps the link busy.
  const bool replaced = waitUntil([&] {
    const TcpConnectionPtr now = NetIO::instance().GetEdgeConnection(type);
    return now && now != first;
  });
  nio::TcpConnection::setIdleCheckPeriod(idle);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(peer.waitFor([](FakePeer& p) { return p.loginsAccepted() >= 2; }));
  // The old link was closed; its failure report changed nothing.
  ASSERT_TRUE(peer.waitFor([](FakePeer& p) { return p.openLinks() == 1; }));
  ASSERT_TRUE(waitTimerRuns());
  const auto s = stateOf(type, "p1");
  EXPECT_EQ(s.linkCount, 1);
  EXPECT_EQ(s.verified, 1u);
}

TEST_F(EdgeSessionMgrTest, LinkWhoseLoginIsNeverAcceptedIsTriedAgainAfterTheSilence) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(16, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  auto first = peer.take(16);
  ASSERT_TRUE(first);

  const auto idle = nio::TcpConnection::idleCheckPeriod();
  nio::TcpConnection::setIdleCheckPeriod(Millis(300));
  auto second = peer.take(16);
  nio::TcpConnection::setIdleCheckPeriod(idle);
  ASSERT_TRUE(second);
  EXPECT_NE(second->link, first->link);
  EXPECT_NE(second->request->params_.at(2), first->request->params_.at(2));
  ASSERT_TRUE(peer.waitFor([&](FakePeer& p) { return p.openLinks() == 1; }));
  EXPECT_EQ(stateOf(type, "p1").linkCount, 1);
  // The new link is the session's: once its login is answered it carries frames.
  ASSERT_TRUE(peer.answerLogin(*second));
  ASSERT_TRUE(waitVerified(type, "p1", 1));
}

TEST_F(EdgeSessionMgrTest, UnansweredRequestTimesOutOnceThroughTheCallback) {
  FakePeer& peer = newPeer(peerOptions());  // records 202 and stays silent
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));

  EdgeRequestPtr tracked = makeRequest(202);
  EdgeRequestPtr untracked = makeRequest(202);
  const uint32_t seq = tracked->response_->sequence_;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, tracked, false));
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, untracked, true));
  ASSERT_TRUE(peer.waitCount(202, 2));
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(seq), tracked);
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(untracked->response_->sequence_));

  // A second request under a recorded sequence number is not recorded.
  auto clash = makeRequest(202);
  clash->response_->sequence_ = seq;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, clash, false));
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(seq), tracked);

  advance(std::chrono::seconds(179));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(seq), tracked);
  advance(std::chrono::seconds(1));
  ASSERT_TRUE(side().wait([&] {
    for (const auto& r : side().timedOut)
      if (r == tracked) return true;
    return false;
  }));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(seq));
  std::lock_guard<std::mutex> lock(side().mutex);
  int calls = 0;
  for (const auto& r : side().timedOut) {
    if (r == tracked) ++calls;
    EXPECT_NE(r, untracked);
    EXPECT_NE(r, clash);
  }
  EXPECT_EQ(calls, 1);
}

TEST_F(EdgeSessionMgrTest, ConcurrentRequestsFromManyThreadsAreMatchedByRequestId) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(200, FakePeer::echo());
  const std::string type = uniqueType();
  start(type, "p1", 4, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 4));
  std::size_t unmatchedBefore;
  {
    std::lock_guard<std::mutex> lock(side().mutex);
    unmatchedBefore = side().unmatched;
  }

  constexpr int kThreads = 16;
  constexpr int kPerThread = 100;
  std::vector<std::vector<EdgeRequestPtr>> sent(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto r = makeRequest(200, {std::to_string(t), std::to_string(i)});
        sent[t].push_back(r);
        EXPECT_TRUE(NetIO::instance().SendEdgeRequest(type, r, false));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(side().wait([&] {
    for (const auto& list : sent)
      for (const auto& r : list)
        if (!side().matched.count(r->response_->sequence_)) return false;
    return true;
  }, Millis(20000)));
  std::lock_guard<std::mutex> lock(side().mutex);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      const auto& entry = side().matched[sent[t][i]->response_->sequence_];
      EXPECT_EQ(entry.first, sent[t][i]);
      EXPECT_EQ(entry.second->params_,
                (std::vector<std::string>{std::to_string(t), std::to_string(i)}));
    }
  }
  EXPECT_EQ(side().unmatched, unmatchedBefore);
  // Every link carried a share.
  std::set<int> links;
  for (const auto& f : peer.frames(200)) links.insert(f.link);
  EXPECT_EQ(links.size(), 4u);
}

TEST_F(EdgeSessionMgrTest, ConnectionNumberIsCappedAndNonPositiveOpensNothing) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "many", 150, peer.port());
  start(type, "none", 0, peer.port());
  start(type, "negative", -3, peer.port());
  ASSERT_TRUE(peer.waitLogins(100, Millis(20000)));
  ASSERT_TRUE(waitVerified(type, "many", 100));
  advance(std::chrono::seconds(30));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(peer.acceptedLinks(), 100u);
  EXPECT_EQ(stateOf(type, "many").connectionNum, 100);
  EXPECT_EQ(stateOf(type, "many").linkCount, 100);
  EXPECT_EQ(stateOf(type, "none").linkCount, 0);
  EXPECT_EQ(stateOf(type, "negative").linkCount, 0);
}

TEST_F(EdgeSessionMgrTest, SecondSessionWithTheSameIdIsNotAdded) {
  FakePeer& first = newPeer(peerOptions());
  FakePeer& second = newPeer(peerOptions());
  first.on(200, FakePeer::echo());
  const std::string type = uniqueType();
  start(type, "p1", 1, first.port());
  start(type, "p1", 1, second.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, "p1", makeRequest(200), true));
  ASSERT_TRUE(first.waitCount(200, 1));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(second.acceptedLinks(), 0u);
  EXPECT_EQ(stateOf(type, "p1").linkCount, 1);
}

TEST_F(EdgeSessionMgrTest, TypeFormSendsGoToTheSessionThatHasVerifiedLinks) {
  FakePeer::Options refusing = peerOptions();
  refusing.refuseLogins = true;
  FakePeer& down = newPeer(refusing);
  FakePeer& up = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "a", 1, down.port());
  start(type, "b", 1, up.port());
  ASSERT_TRUE(waitVerified(type, "b", 1));
  ASSERT_TRUE(down.waitFor([](FakePeer& p) { return p.loginsRefused() >= 1; }));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(201), true));
  EXPECT_TRUE(up.waitCount(201, 6));
  EXPECT_EQ(down.count(201), 0u);
  EXPECT_EQ(stateOf(type, "a").waiting, 0u);
}

TEST_F(EdgeSessionMgrTest, ConsecutiveSendsTakeTheVerifiedLinksInTurn) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "p1", 3, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 3));
  for (int i = 0; i < 6; ++i)
    ASSERT_TRUE(
        NetIO::instance().SendEdgeRequest(type, "p1", makeRequest(201, {std::to_string(i)}), true));
  ASSERT_TRUE(peer.waitCount(201, 6));
  std::map<int, int> linkOf;
  for (const auto& f : peer.frames(201)) linkOf[std::stoi(f.request->params_.at(0))] = f.link;
  EXPECT_EQ((std::set<int>{linkOf[0], linkOf[1], linkOf[2]}).size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(linkOf[i], linkOf[i + 3]);
}

// A relay names its own I/O service: its frames take the link on it, and
// in turn when no link is there.
TEST_F(EdgeSessionMgrTest, SendsNearAnIoServiceTakeTheLinkOnIt) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "p1", 3, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 3));
  const TcpConnectionPtr link = NetIO::instance().GetEdgeConnection(type);
  ASSERT_TRUE(link);
  boost::asio::io_context elsewhere;
  for (int i = 0; i < 6; ++i) {
    const boost::asio::io_context* near = i < 3 ? &link->ioService() : &elsewhere;
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(201, {std::to_string(i)}), true, near));
  }
  ASSERT_TRUE(peer.waitCount(201, 6));
  std::map<int, int> linkOf;
  for (const auto& f : peer.frames(201)) linkOf[std::stoi(f.request->params_.at(0))] = f.link;
  EXPECT_EQ(linkOf[0], linkOf[1]);
  EXPECT_EQ(linkOf[0], linkOf[2]);
  EXPECT_EQ((std::set<int>{linkOf[3], linkOf[4], linkOf[5]}).size(), 3u) << "in turn";
}

TEST_F(EdgeSessionMgrTest, UnknownTypesIdsAndLinksAreRefused) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  NetIO& netio = NetIO::instance();
  EXPECT_FALSE(netio.SendEdgeRequest(type, makeRequest(201), false));
  EXPECT_FALSE(netio.GetEdgeConnection(type));
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  EdgeRequestPtr r = makeRequest(201);
  EXPECT_FALSE(netio.SendEdgeRequest(type, "p2", r, false));
  EXPECT_FALSE(netio.GetEdgeRequest(r->response_->sequence_));
  EXPECT_FALSE(netio.SendEdgeRequest(type, nullptr, false));

  // A link verified twice stays one link; an accepted connection is no edge link.
  TcpConnectionPtr link = netio.GetEdgeConnection(type);
  ASSERT_TRUE(link);
  EXPECT_TRUE(netio.AddVerifiedEdgeConnection(link));
  EXPECT_EQ(stateOf(type, "p1").verified, 1u);
  auto plain = std::make_shared<nio::TcpConnection>(Utils::instance().ioService(), "{x}", true,
                                                    nio::kHandlerTypePassive);
  EXPECT_FALSE(netio.AddVerifiedEdgeConnection(plain));
}

TEST_F(EdgeSessionMgrTest, UnresolvableHostIsRetriedAfterTheReconnectDelay) {
  const std::string type = uniqueType();
  NetIO::instance().StartNewEdgeSessions(type, "p1", 1, "no-such-host.invalid", 4000, sendLogin,
                                         sendKeepAlive, true);
  // The failed resolution counts as a failed attempt: the link is dropped.
  ASSERT_TRUE(waitUntil(
      [&] {
        const auto s = stateOf(type, "p1");
        return s.linkCount == 0 && s.lastFailureMs == gNowMs.load();
      },
      Millis(15000)));
  ASSERT_TRUE(waitTimerRuns());
  EXPECT_EQ(stateOf(type, "p1").linkCount, 0);
  advance(std::chrono::seconds(10));
  ASSERT_TRUE(waitUntil([&] { return stateOf(type, "p1").lastFailureMs == gNowMs.load(); },
                        Millis(15000)));
}

// A request that finds no verified link is refused at once, so its waiter
// can be answered now rather than at the time-out; a start-up request marked
// waitForLink_, and an untracked frame, wait for the link as before.
TEST_F(EdgeSessionMgrTest, ARequestWithNoVerifiedLinkIsRefusedAtOnceUnlessItMayWait) {
  FakePeer::Options o = peerOptions();
  o.refuseLogins = true;
  FakePeer& peer = newPeer(o);
  peer.on(200, FakePeer::echo());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(peer.waitFor([](FakePeer& p) { return p.loginsRefused() >= 1; }));

  EdgeRequestPtr refused = makeRequest(200, {"refused"});
  EXPECT_FALSE(NetIO::instance().SendEdgeRequest(type, refused, false));
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(refused->response_->sequence_)) << "never recorded";
  EXPECT_FALSE(NetIO::instance().SendEdgeRequest(type, "p1", makeRequest(200), false));

  EdgeRequestPtr startup = makeRequest(200, {"waits"});
  startup->waitForLink_ = true;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, startup, false));
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(startup->response_->sequence_), startup);
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(200, {"untracked"}), true));
  EXPECT_EQ(stateOf(type, "p1").waiting, 2u);
  EXPECT_EQ(0u, peer.count(200)) << "nothing travels on a refused link";
}

// The requests that went out on a link that fails are handed to the
// time-out callback as soon as the failure is known, not after 180 s; the
// requests on the session's other links stay.
TEST_F(EdgeSessionMgrTest, RequestsOnALinkThatFailsGoToTheTimeOutCallbackAtOnce) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(201, FakePeer::close());
  const std::string type = uniqueType();
  // One request on each link, then the closing frame on the first.
  OnEachLink sent;
  ASSERT_NO_FATAL_FAILURE(sendOnEachOfTwoLinks(peer, type, sent));
  const auto& links = sent.links;
  const auto& pending = sent.pending;
  const std::size_t before = timedOutCount();
  EdgeRequestPtr closing = makeRequest(201);
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, closing, false, &links[0]->ioService()));

  // The clock stands still: only the failure can hand them over.
  ASSERT_TRUE(side().wait([&] { return side().timedOut.size() >= before + 2; }));
  std::lock_guard<std::mutex> lock(side().mutex);
  const std::set<EdgeRequestPtr> failed(side().timedOut.begin() + static_cast<std::ptrdiff_t>(before),
                                        side().timedOut.end());
  EXPECT_EQ(failed, (std::set<EdgeRequestPtr>{pending[0], closing}));
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(pending[0]->response_->sequence_));
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(pending[1]->response_->sequence_), pending[1])
      << "the other link's request still waits for its reply";
}

// A bad frame length ends the link like any failure: the requests that went
// out on it are failed at once, it leaves the verified set, and requests
// go to the session's other links.
TEST_F(EdgeSessionMgrTest, ALinkEndedForABadFrameLengthFailsItsRequestsAndIsSkipped) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  OnEachLink sent;
  ASSERT_NO_FATAL_FAILURE(sendOnEachOfTwoLinks(peer, type, sent));
  const auto& links = sent.links;
  const auto& pending = sent.pending;
  const std::size_t before = timedOutCount();
  // A length of 0 on the link the first request left on.
  int bad = -1;
  for (const auto& f : peer.frames(202))
    if (f.request->sequence_ == pending[0]->response_->sequence_) bad = f.link;
  ASSERT_TRUE(peer.sendRaw(bad, std::string(8, '\0')));

  ASSERT_TRUE(side().wait([&] { return side().timedOut.size() >= before + 1; }));
  {
    std::lock_guard<std::mutex> lock(side().mutex);
    EXPECT_EQ(side().timedOut.back(), pending[0]);
  }
  EXPECT_EQ(NetIO::instance().GetEdgeRequest(pending[1]->response_->sequence_), pending[1]);
  EXPECT_TRUE(links[0]->isClosed());
  // Asked for near the closed link's thread, they go to a live link.
  for (int i = 0; i < 4; ++i) {
    EXPECT_NE(NetIO::instance().GetEdgeConnection(type), links[0]);
    EXPECT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(202), false, &links[0]->ioService()));
  }
  ASSERT_TRUE(peer.waitCount(202, 6));
  for (const auto& f : peer.frames(202)) {
    if (f.link == bad) {
      EXPECT_EQ(f.request->sequence_, pending[0]->response_->sequence_);
    }
  }
}

// A start-up request that waited for a link is failed with the link it left
// on, as any other request is, not 180 s later.
TEST_F(EdgeSessionMgrTest, AStartUpRequestThatWaitedFailsWithTheLinkItLeftOn) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(16, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  EdgeRequestPtr startup = makeRequest(202, {"settings"});
  startup->waitForLink_ = true;
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, startup, false));
  auto login = peer.take(16);
  ASSERT_TRUE(login);
  ASSERT_TRUE(peer.answerLogin(*login));
  ASSERT_TRUE(peer.waitCount(202, 1));
  peer.closeLink(login->link);
  ASSERT_TRUE(side().wait([&] {
    return std::find(side().timedOut.begin(), side().timedOut.end(), startup) != side().timedOut.end();
  }));
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(startup->response_->sequence_));
}

// Frames held for a peer that has no verified link are capped in bytes: the
// oldest untracked ones go; a tracked request is kept.
TEST_F(EdgeSessionMgrTest, FramesHeldWithoutALinkAreCappedOldestFirst) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(16, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  EdgeRequestPtr startup = makeRequest(201, {"startup"});
  startup->waitForLink_ = true;
  // What a held frame takes: its bytes and its entry. Room for the
  // start-up request and three more.
  auto held = [](const EdgeRequestPtr& r) {
    return nio::ResponseSerializer(TorvikServer::WexUtils::Utils::instance()).serialize(*r->response_).size() + 64;
  };
  const uint64_t cap = held(startup) + 3 * held(makeRequest(201, {"0"}));
  nio::EdgeSession::setMaxWaitingBytes(cap);
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, startup, false));
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(201, {std::to_string(i)}), true));
  const auto s = stateOf(type, "p1");
  nio::EdgeSession::setMaxWaitingBytes(nio::EdgeSession::kDefaultMaxWaitingBytes);
  EXPECT_EQ(s.waiting, 4u);
  EXPECT_LE(s.waitingBytes, cap);
  EXPECT_EQ(s.droppedWaiting, 7u);
  auto login = peer.take(16);
  ASSERT_TRUE(login);
  ASSERT_TRUE(peer.answerLogin(*login));
  ASSERT_TRUE(peer.waitCount(201, 4));
  std::vector<std::string> got;
  for (const auto& f : peer.frames(201)) got.push_back(f.request->params_.at(0));
  EXPECT_EQ(got, (std::vector<std::string>{"startup", "7", "8", "9"}));
}

// A link that comes up after the peer was away is handed what was held for
// it as it drains: far more than its cap reaches the peer, in order, and
// the link is not ended; frames sent meanwhile keep their place behind,
// and the link keeps one watch of its drain for them all.
TEST_F(EdgeSessionMgrTest, HeldFramesAreHandedToTheNewLinkAsItDrainsNeverPastItsCap) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(16, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  const std::string body(256 * 1024, 'b');
  const int held = 128;  // 32 MiB, for a link capped at 4 MiB
  nio::TcpConnection::setSendLimits(32u << 20, 4u << 20);
  for (int i = 0; i < held; ++i) {
    auto r = makeRequest(205, {std::to_string(i)});
    r->response_->content_ = body;
    r->response_->headers_["content-length"] = std::to_string(body.size());
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, r, true));
  }
  ASSERT_EQ(stateOf(type, "p1").waiting, static_cast<std::size_t>(held));
  // The peer reads slowly at first, so the link fills to its mark.
  peer.holdReads(true);
  auto login = peer.take(16);
  ASSERT_TRUE(login);
  ASSERT_TRUE(peer.answerLogin(*login));
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  const int later = 50;
  for (int i = 0; i < later; ++i)
    ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, makeRequest(205, {"later" + std::to_string(i)}), true));
  EXPECT_GT(stateOf(type, "p1").waiting, 0u) << "handed over all at once";
  const TcpConnectionPtr link = NetIO::instance().GetEdgeConnection(type);
  ASSERT_TRUE(link);
  // One set, or called and about to set the next.
  EXPECT_LE(link->impl().link.drainWatches(), 1u) << "a watch for each frame sent behind";
  peer.holdReads(false);
  const bool all = peer.waitCount(205, held + later, Millis(20000));
  nio::TcpConnection::setSendLimits(32u << 20, 256u << 20);
  ASSERT_TRUE(all) << peer.count(205) << " of " << held + later;
  std::vector<std::string> got;
  for (const auto& f : peer.frames(205)) got.push_back(f.request->params_.at(0));
  for (int i = 0; i < held; ++i) EXPECT_EQ(got.at(static_cast<std::size_t>(i)), std::to_string(i));
  for (int i = 0; i < later; ++i) EXPECT_EQ(got.at(static_cast<std::size_t>(held + i)), "later" + std::to_string(i));
  EXPECT_TRUE(waitUntil([&] { return link->impl().link.drainWatches() == 0; })) << "watches left once all left";
  EXPECT_EQ(1u, peer.acceptedLinks()) << "the link was ended";
  EXPECT_EQ(stateOf(type, "p1").verified, 1u);
}

// A client's requests awaiting replies are bounded by their bytes, per
// client and in all: beyond either a request is refused before it leaves
// (its client answered at once, not after 180 s), and an answer makes room
// again. While it waits a request keeps what its answer needs, not its frames.
TEST_F(EdgeSessionMgrTest, AClientsRequestsAwaitingRepliesAreBoundedAndKeepNoFrames) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  wextest::Listener listener(true, nullptr);
  FrameClient one(listener.port()), two(listener.port()), three(listener.port()), four(listener.port());
  const TcpConnectionPtr first = listener.waitConnection(0), second = listener.waitConnection(1);
  const TcpConnectionPtr third = listener.waitConnection(2), fourth = listener.waitConnection(3);
  ASSERT_TRUE(first && second && third && fourth);
  const std::string big(64 * 1024, 'r'), small(1024, 's');
  auto request = [&](const TcpConnectionPtr& client, const std::string& body) {
    EdgeRequestPtr r = makeRequest(206);
    r->response_->content_ = body;
    r->response_->headers_["content-length"] = std::to_string(body.size());
    r->response_->connection_ = client;
    r->request_ = std::make_shared<nio::RequestBuffer>();
    r->request_->command_ = 206;
    r->request_->content_ = body;
    r->fromClient_ = true;
    return r;
  };
  const uint64_t before = EdgeSessionMgr::pendingRequestBytes();
  EdgeSessionMgr::setPendingRequestLimits(256 * 1024, 320 * 1024);
  std::vector<EdgeRequestPtr> taken, refused;
  auto sendAs = [&](const TcpConnectionPtr& client, const std::string& body) {
    EdgeRequestPtr r = request(client, body);
    const bool sent = NetIO::instance().SendEdgeRequest(type, r, false);
    (sent ? taken : refused).push_back(r);
    return sent;
  };
  for (int i = 0; i < 6; ++i) sendAs(first, big);
  EXPECT_EQ(3u, taken.size()) << "of 64 KiB requests, one client may have 256 KiB awaiting replies";
  EXPECT_EQ(3u, refused.size());
  for (int i = 0; i < 6; ++i) sendAs(second, big);
  EXPECT_EQ(4u, taken.size()) << "320 KiB in all";
  EXPECT_LE(EdgeSessionMgr::pendingRequestBytes() - before, 320u * 1024);
  ASSERT_TRUE(peer.waitCount(206, taken.size()));
  for (const auto& f : peer.frames(206)) EXPECT_TRUE(big == f.request->content_) << "the frame left whole";
  for (const EdgeRequestPtr& r : taken) {
    const EdgeRequestPtr pending = NetIO::instance().GetEdgeRequest(r->response_->sequence_);
    ASSERT_TRUE(pending);
    EXPECT_TRUE(pending->response_->content_.empty() && pending->response_->params_.empty() && !pending->request_)
        << "a waiting request keeps its frames";
    EXPECT_EQ(206, pending->response_->command_);
    EXPECT_TRUE(pending->response_->connection_ == first || pending->response_->connection_ == second);
  }
  // An answer (here, the request's removal) makes room for the next.
  ASSERT_TRUE(NetIO::instance().RemoveEdgeRequest(taken[0]->response_->sequence_));
  EXPECT_TRUE(NetIO::instance().SendEdgeRequest(type, request(first, big), false));
  // The total is full: a client with none awaiting a reply still sends one,
  // however large, and one holding little (up to a 64th of the total) has
  // an eighth of the total beyond it; one holding more has not.
  EXPECT_TRUE(sendAs(third, big)) << "a client with none waiting was refused";
  EXPECT_FALSE(sendAs(third, big));
  EXPECT_TRUE(sendAs(fourth, small));
  EXPECT_TRUE(sendAs(fourth, small)) << "no room kept for a client holding little";
  EXPECT_FALSE(sendAs(fourth, big));
  EXPECT_EQ(7u, taken.size());
  EdgeSessionMgr::setPendingRequestLimits(EdgeSessionMgr::kDefaultClientPendingBytes,
                                          EdgeSessionMgr::kDefaultPendingBytes);
}

// A client's request that may wait for a link leaves whole once the link
// comes up, though it keeps only what its answer needs while it waits; it
// holds its frame's bytes of the bounds until it leaves the table, and
// fails with the link it left on.
TEST_F(EdgeSessionMgrTest, AClientsRequestThatWaitsForALinkLeavesWholeAndHoldsItsBytes) {
  FakePeer& peer = newPeer(peerOptions());
  peer.on(16, FakePeer::silent());
  peer.on(207, FakePeer::silent());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  wextest::Listener listener(true, nullptr);
  FrameClient client(listener.port());
  const TcpConnectionPtr connection = listener.waitConnection(0);
  ASSERT_TRUE(connection);
  const std::string body(64 * 1024, 'w');
  EdgeRequestPtr r = makeRequest(207, {"first", "second"});
  r->response_->content_ = body;
  r->response_->headers_["content-length"] = std::to_string(body.size());
  r->response_->connection_ = connection;
  r->request_ = std::make_shared<nio::RequestBuffer>();
  r->request_->command_ = 207;
  r->fromClient_ = true;
  r->waitForLink_ = true;
  const uint32_t sequence = r->response_->sequence_;
  const uint64_t held = nio::plainFrameBytes(*r->response_);
  const uint64_t before = EdgeSessionMgr::pendingRequestBytes();
  const std::size_t failedBefore = timedOutCount();
  const std::weak_ptr<nio::ResponseBuffer> whole = r->response_;

  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, r, false));
  EXPECT_EQ(stateOf(type, "p1").waiting, 1u);
  EXPECT_TRUE(whole.expired()) << "the waiting frame keeps the body beside its bytes";
  const EdgeRequestPtr pending = NetIO::instance().GetEdgeRequest(sequence);
  ASSERT_TRUE(pending);
  EXPECT_TRUE(pending->response_->content_.empty() && !pending->request_) << "a waiting request keeps its frames";
  EXPECT_GE(EdgeSessionMgr::pendingRequestBytes() - before, held) << "its bytes are not held";

  auto login = peer.take(16);
  ASSERT_TRUE(login);
  ASSERT_TRUE(peer.answerLogin(*login));
  auto sent = peer.take(207);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request->params_, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(body == sent->request->content_) << "the frame left without its body";
  EXPECT_GE(EdgeSessionMgr::pendingRequestBytes() - before, held) << "its bytes went back before its reply";

  // It fails with the link it left on, and gives its bytes back.
  peer.closeLink(sent->link);
  ASSERT_TRUE(side().wait([&] { return side().timedOut.size() > failedBefore; }));
  EXPECT_FALSE(NetIO::instance().GetEdgeRequest(sequence));
  EXPECT_TRUE(waitUntil([&] { return EdgeSessionMgr::pendingRequestBytes() == before; }))
      << EdgeSessionMgr::pendingRequestBytes() - before << " bytes still held";
}

// A reply read just before the peer closed is served by its handler, which
// runs on the asynchronous pool: the link's failure waits for it instead of
// answering the request 929 first.
TEST_F(EdgeSessionMgrTest, AReplyReadBeforeThePeerClosedIsServedNotFailed) {
  FakePeer& peer = newPeer(peerOptions());
  const std::string type = uniqueType();
  start(type, "p1", 1, peer.port());
  ASSERT_TRUE(waitVerified(type, "p1", 1));
  const TcpConnectionPtr link = NetIO::instance().GetEdgeConnection(type);
  EdgeRequestPtr request = makeRequest(203);
  ASSERT_TRUE(NetIO::instance().SendEdgeRequest(type, request, false));
  auto got = peer.take(203);
  ASSERT_TRUE(got);
  ASSERT_TRUE(peer.reply(*got, {"0"}));
  peer.closeLink(got->link);
  ASSERT_TRUE(waitUntil([&] { return link->isClosed(); }));
  replyGate().open();
  const uint32_t seq = request->response_->sequence_;
  ASSERT_TRUE(side().wait([&] { return side().matched.count(seq) > 0; }));
  std::lock_guard<std::mutex> lock(side().mutex);
  EXPECT_EQ(std::count(side().timedOut.begin(), side().timedOut.end(), request), 0);
}

// Request time-outs, heartbeats and reconnects go on while every thread of
// the asynchronous pool is taken by handlers that wait.
TEST_F(EdgeSessionMgrTest, TheTimerRunsWhileTheAsynchronousPoolIsFull) {
  // The first session arms the timer.
  FakePeer& peer = newPeer(peerOptions());
  start(uniqueType(), "p1", 1, peer.port());
  ASSERT_TRUE(waitTimerRuns());
  const uint64_t threads = TorvikServer::WexUtils::IOManager::instance().asyncPoolShape().threads;
  ASSERT_GT(threads, 0u);
  // Shared with the jobs: a job may still be leaving the gate's wait after
  // the test has returned.
  auto release = std::make_shared<wextest::Gate>();
  auto held = std::make_shared<std::atomic<uint64_t>>(0);
  for (uint64_t t = 0; t < threads; ++t) {
    boost::asio::post(Utils::instance().AsyncIoService(), [release, held] {
      ++*held;
      release->wait();
    });
  }
  const bool full = waitUntil([&] { return held->load() == threads; });
  const bool ran = full && waitTimerRuns(3);
  release->open();
  ASSERT_TRUE(full);
  EXPECT_TRUE(ran);
}

}  // namespace
