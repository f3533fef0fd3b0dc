#include "common/SessionMgr.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/HandlerCommon.h"
#include "common/ServerConfig.h"
#include "core/Wait.h"
#include "net/FakePeer.h"
#include "net/FrameClient.h"
#include "net/IoPools.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

using namespace TorvikServer::WexCommon;
namespace nio = TorvikServer::WexNetIO;

namespace {

constexpr const char* kKey = "k3y";

// One peer server's link: a client that logged in with the keyed digest,
// and the id of the connection the server accepted for it.
struct PeerLink {
  std::unique_ptr<wextest::FrameClient> client;
  std::string id;
};

// Real links to a real listener whose command 16 is the shared edge-login
// handler, which fills SessionMgr::instance().
// A server that adds to the answer, as the status server does: a login
// server's first link since start is asked for its users' state.
class SyncingEdgeLoginHandle : public EdgeLoginHandle {
 protected:
  void addToAnswer(const std::string& name, const std::string& type) override {
    if (type == "2" && SessionMgr::instance().AddKnownServer(name)) setProperty("syncstatus", "1");
    if (firstLiveLink()) setProperty("alone", "1");
  }
};

constexpr uint16_t kSyncingLogin = 17;

class SessionMgrOnLinks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    wextest::startIoPools();
    auto& net = nio::NetIO::instance();
    net.InitHandler(16, [](const nio::RequestBufferPtr& r) { EdgeLoginHandle().HandleMessage(r); },
                    nio::kHandlerTypePassive);
    net.InitHandler(kSyncingLogin,
                    [](const nio::RequestBufferPtr& r) { SyncingEdgeLoginHandle().HandleMessage(r); },
                    nio::kHandlerTypePassive);
    net.tcpAcceptor(0, true, nullptr);
  }
  void SetUp() override {
    ServerConfig::instance().EdgeKey = kKey;
    registry().setLinkTurnForTest(0);
  }
  void TearDown() override { ServerConfig::instance().EdgeKey.clear(); }

  static SessionMgr& registry() { return SessionMgr::instance(); }
  static uint16_t port() { return nio::NetIO::instance().tcpListenPort(); }

  // Logs a new link in; the answer must be the plain success.
  static PeerLink login(const std::string& name, const std::string& type) {
    PeerLink link{std::make_unique<wextest::FrameClient>(port()), {}};
    link.id = loginOn(*link.client, name, type);
    return link;
  }
  static std::string loginOn(wextest::FrameClient& client, const std::string& name,
                             const std::string& type) {
    client.send(wextest::makeEdgeLogin(name, type, "{PEER-LINK}", kKey));
    const auto answer = client.read();
    EXPECT_TRUE(answer && answer->flag_ == 0 && answer->params_.size() == 3) << name;
    return acceptedId(client, type, name);
  }
  // The answer echoes the opener's own link id; the connection the server
  // accepted is the listed link whose far end is the client ("" if none).
  static std::string acceptedId(const wextest::FrameClient& client, const std::string& type,
                                const std::string& name) {
    const auto servers = registry().GetConnectionMgr(type);
    const auto list = servers ? servers->GetConnections(name) : nullptr;
    for (const auto& l : list ? list->links() : std::vector<nio::TcpConnectionPtr>{})
      if (l->port() == client.localPort()) return l->id();
    return std::string();
  }

  static std::string idOf(const nio::TcpConnectionPtr& link) { return link ? link->id() : "none"; }
  static std::vector<std::string> idsOf(const std::vector<nio::TcpConnectionPtr>& links) {
    std::vector<std::string> ids;
    for (const auto& l : links) ids.push_back(idOf(l));
    return ids;
  }
  // The live links listed for one server.
  static std::vector<std::string> listed(const std::string& type, const std::string& name) {
    const auto servers = registry().GetConnectionMgr(type);
    const auto list = servers ? servers->GetConnections(name) : nullptr;
    return list ? idsOf(list->links()) : std::vector<std::string>{};
  }
};

// Two servers of one type with three links each, a fresh turn and nothing
// else picked: the servers alternate, and each pick takes the shared turn.
TEST_F(SessionMgrOnLinks, SixPicksAlternateServersAndShareTheLinkTurn) {
  std::vector<PeerLink> x, y;
  for (int i = 0; i < 3; ++i) x.push_back(login("X", "2"));
  for (int i = 0; i < 3; ++i) y.push_back(login("Y", "2"));
  EXPECT_EQ((std::vector<std::string>{x[0].id, x[1].id, x[2].id}), listed("2", "X"))
      << "a server's links in the order they logged in";
  registry().setLinkTurnForTest(0);
  std::vector<std::string> picks;
  for (int i = 0; i < 6; ++i) picks.push_back(idOf(registry().GetConnection("2")));
  EXPECT_EQ((std::vector<std::string>{x[0].id, y[1].id, x[2].id, y[0].id, x[1].id, y[2].id}), picks);

  // A picked link is the accepted connection itself: a frame sent on it
  // reaches that peer.
  registry().setLinkTurnForTest(1);
  const auto link = registry().GetConnection("2", "Y");
  ASSERT_EQ(y[1].id, idOf(link));
  link->sendBundleMessage(std::make_shared<nio::ResponseBuffer>(wextest::makeFrame(800, {"n"})));
  const auto notice = y[1].client->read();
  ASSERT_TRUE(notice);
  EXPECT_EQ(800, notice->command_);
}

// A key's link is the same at every pick, whatever the turn and the other
// picks, so the frames sent for one key leave on one link in their order;
// keys spread over the links; a key whose link closed takes a live one.
TEST_F(SessionMgrOnLinks, AKeyPicksOneLinkWhileTheLinksStay) {
  std::vector<PeerLink> x, y;
  for (int i = 0; i < 3; ++i) x.push_back(login("X", "26"));
  for (int i = 0; i < 3; ++i) y.push_back(login("Y", "26"));
  std::map<std::string, std::string> first;
  std::set<std::string> used;
  for (int k = 0; k < 60; ++k) {
    const std::string key = "U" + std::to_string(k) + "@T1";
    first[key] = idOf(registry().GetConnectionFor("26", key));
    used.insert(first[key]);
  }
  EXPECT_GE(used.size(), 4u) << "keys spread over the servers and their links";
  registry().setLinkTurnForTest(5);
  for (int round = 0; round < 3; ++round)
    for (const auto& [key, id] : first) {
      EXPECT_EQ(id, idOf(registry().GetConnectionFor("26", key))) << key;
      registry().GetConnection("26");
    }
  const std::string key = first.begin()->first;
  const std::string picked = first.begin()->second;
  for (auto* links : {&x, &y})
    for (PeerLink& l : *links)
      if (l.id == picked) l.client->close();
  EXPECT_TRUE(wextest::waitUntil([&] { return idOf(registry().GetConnectionFor("26", key)) != picked; }));
  EXPECT_NE("none", idOf(registry().GetConnectionFor("26", key)));
  EXPECT_EQ("none", idOf(registry().GetConnectionFor("36", key))) << "a type without links";
}

TEST_F(SessionMgrOnLinks, AllConnectionsGivesOneLinkOfEveryServerAndMovesTheTurnForEach) {
  std::vector<PeerLink> x, y;
  for (int i = 0; i < 3; ++i) x.push_back(login("X", "21"));
  for (int i = 0; i < 3; ++i) y.push_back(login("Y", "21"));
  const auto z = login("Z", "31");
  registry().setLinkTurnForTest(0);
  std::vector<nio::TcpConnectionPtr> all{nullptr};
  registry().GetAllConnections("21", all);
  EXPECT_EQ((std::vector<std::string>{x[0].id, y[1].id}), idsOf(all)) << "the list is cleared first";
  EXPECT_EQ(x[2].id, idOf(registry().GetConnection("21", "X"))) << "the turn moved on twice";
  registry().GetAllConnections("31", all);
  EXPECT_EQ(std::vector<std::string>{z.id}, idsOf(all));
  registry().GetAllConnections("never", all);
  EXPECT_TRUE(all.empty());

  // The handler base's two sends: one link of every server, one link of
  // the type.
  HandlerCommon notice;
  notice.setCommand(814);
  notice.addParam("0");
  EXPECT_EQ(1u, notice.sendToServerType("31"));
  auto got = z.client->read();
  ASSERT_TRUE(got);
  EXPECT_EQ(814, got->command_);
  EXPECT_EQ(std::vector<std::string>{"0"}, got->params_);
  EXPECT_TRUE(notice.sendToServer("31"));
  ASSERT_TRUE(z.client->read());
  EXPECT_FALSE(notice.sendToServer("never"));
  EXPECT_EQ(0u, notice.sendToServerType("never"));
}

// Types keep their own server rotation (they share the link turn); names
// and types are compared exactly; asking never creates an entry.
TEST_F(SessionMgrOnLinks, TypesAndNamesAreKeptApart) {
  const auto a = login("A", "22"), b = login("B", "22");
  const auto c = login("A", "32"), d = login("a", "32");
  EXPECT_EQ(std::vector<std::string>{a.id}, listed("22", "A"));
  EXPECT_EQ(std::vector<std::string>{c.id}, listed("32", "A")) << "one name under two types: two servers";
  EXPECT_EQ(std::vector<std::string>{d.id}, listed("32", "a")) << "names differing in case: two servers";
  const std::vector<std::string> picks = {
      idOf(registry().GetConnection("22")), idOf(registry().GetConnection("32")),
      idOf(registry().GetConnection("32")), idOf(registry().GetConnection("22"))};
  EXPECT_EQ((std::vector<std::string>{a.id, c.id, d.id, b.id}), picks);
  EXPECT_EQ("none", idOf(registry().GetConnection("32", "B")));
  EXPECT_EQ("none", idOf(registry().GetConnection("022")));
  EXPECT_EQ("none", idOf(registry().GetConnection("22", "a")));
  EXPECT_FALSE(registry().GetConnectionMgr("022")) << "a lookup creates nothing";
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), registry().GetConnectionMgr("22")->ServerIds());
}

TEST_F(SessionMgrOnLinks, ALinkThatLogsInTwiceIsListedOnceUnderWhatItSaidLast) {
  auto link = login("Twice", "23");
  EXPECT_EQ(link.id, loginOn(*link.client, "Twice", "23"));
  EXPECT_EQ(std::vector<std::string>{link.id}, listed("23", "Twice"));

  // Under another name and type it moves; its one failure hook follows it.
  EXPECT_EQ(link.id, loginOn(*link.client, "Other", "33"));
  EXPECT_TRUE(listed("23", "Twice").empty());
  EXPECT_EQ(std::vector<std::string>{link.id}, listed("33", "Other"));
  EXPECT_EQ("none", idOf(registry().GetConnection("23")));
  link.client->close();
  EXPECT_TRUE(wextest::waitUntil([] { return listed("33", "Other").empty(); }));
}

TEST_F(SessionMgrOnLinks, AClosedLinkLeavesTheRegistryAndIsNotKeptAlive) {
  auto first = login("P", "24");
  auto second = login("P", "24");
  std::weak_ptr<nio::TcpConnection> accepted = registry().GetConnection("24", "P");
  ASSERT_EQ(first.id, idOf(accepted.lock()));

  first.client->close();
  EXPECT_TRUE(wextest::waitUntil([] { return listed("24", "P").size() == 1; }));
  EXPECT_EQ(std::vector<std::string>{second.id}, listed("24", "P"));
  EXPECT_TRUE(wextest::waitUntil([&] { return accepted.expired(); }))
      << "nothing holds a closed link: no cycle through its failure hook";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(second.id, idOf(registry().GetConnection("24")));

  // A bad frame length closes the link without its failure hook: the
  // registry still lets it go.
  second.client->sendRaw(std::string(4, '\0'));
  EXPECT_TRUE(second.client->waitClosed());
  EXPECT_EQ("none", idOf(registry().GetConnection("24")));
  EXPECT_TRUE(listed("24", "P").empty());

  // The server stays registered; its next login fills the list again.
  const auto third = login("P", "24");
  EXPECT_EQ(third.id, idOf(registry().GetConnection("24")));
}

// What a link carried is cleaned up by listeners told of its loss, beside
// the registry's own removal of the link.
TEST_F(SessionMgrOnLinks, ListenersHearOfEveryLostLinkOnce) {
  // Listeners stay for the registry's life: what they note outlives the test.
  struct Lost {
    std::mutex mutex;
    std::vector<std::string> ids;
    long count(const std::string& id) {
      std::lock_guard<std::mutex> lock(mutex);
      return std::count(ids.begin(), ids.end(), id);
    }
  };
  auto lost = std::make_shared<Lost>();
  registry().AddLinkLostListener([lost](const std::string& id) {
    std::lock_guard<std::mutex> lock(lost->mutex);
    lost->ids.push_back(id);
  });
  auto kept = login("L", "25");
  auto gone = login("L", "25");
  gone.client->close();
  EXPECT_TRUE(wextest::waitUntil([&] { return lost->count(gone.id) == 1; }));
  EXPECT_EQ(std::vector<std::string>{kept.id}, listed("25", "L"));
  // A link that logged in again under another name is heard of once too.
  auto moved = login("L", "25");
  loginOn(*moved.client, "M", "25");
  moved.client->close();
  EXPECT_TRUE(wextest::waitUntil([&] { return lost->count(moved.id) >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(1, lost->count(moved.id));
  EXPECT_EQ(0, lost->count(kept.id));
}

// The pick moves past a server with no link to one that has, rather than
// coming back empty while another server could take the frame.
TEST_F(SessionMgrOnLinks, AServerWithoutLinksIsSkipped) {
  auto x = login("X", "25");
  const auto y = login("Y", "25");
  x.client->close();
  ASSERT_TRUE(wextest::waitUntil([] { return listed("25", "X").empty(); }));
  auto servers = registry().GetConnectionMgr("25");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(y.id, idOf(registry().GetConnection("25"))) << i;
    EXPECT_EQ("Y", servers->NextServerId()) << i;
  }
  std::vector<nio::TcpConnectionPtr> all;
  registry().GetAllConnections("25", all);
  EXPECT_EQ(std::vector<std::string>{y.id}, idsOf(all));
  EXPECT_EQ("none", idOf(registry().GetConnection("25", "X")));
  EXPECT_EQ((std::vector<std::string>{"X", "Y"}), servers->ServerIds()) << "the dead server stays known";

  const auto back = login("X", "25");
  std::set<std::string> picked;
  for (int i = 0; i < 2; ++i) picked.insert(idOf(registry().GetConnection("25")));
  EXPECT_EQ((std::set<std::string>{back.id, y.id}), picked) << "a server back with a link rejoins";
}

TEST_F(SessionMgrOnLinks, ARefusedLoginIsNeverListed) {
  struct Case {
    const char* name;
    nio::ResponseBuffer frame;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"plain digest", wextest::makeEdgeLogin("R", "26", "{L}", ""), "912"},
      {"other key", wextest::makeEdgeLogin("R", "26", "{L}", "other"), "912"},
      {"digest of another link", [] {
         auto f = wextest::makeEdgeLogin("R", "26", "{L}", kKey);
         f.params_[2] = "{M}";
         return f;
       }(), "912"},
      {"three parameters", wextest::makeFrame(16, {"R", "26", "{L}"}), "220"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wextest::FrameClient client(port());
    client.send(c.frame);
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(1, answer->flag_);
    EXPECT_EQ(std::vector<std::string>{c.code}, answer->params_);
    EXPECT_FALSE(registry().GetConnectionMgr("26"));
    EXPECT_EQ("none", idOf(registry().GetConnection("26")));
  }
}

TEST_F(SessionMgrOnLinks, AServerCanAddToTheLoginAnswer) {
  struct Case {
    const char* name;
    const char* type;
    bool syncs;
  };
  const std::vector<Case> cases = {
      {"Login1", "2", true},   {"Login1", "2", false}, {"LOGIN1", "2", false},
      {"Login2", "2", true},   {"Status", "3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.type);
    wextest::FrameClient client(port());
    auto frame = wextest::makeEdgeLogin(c.name, c.type, "{L}", kKey);
    frame.command_ = kSyncingLogin;
    client.send(frame);
    const auto answer = client.read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(16, answer->command_);
    EXPECT_EQ(0, answer->flag_);
    EXPECT_EQ(c.syncs ? 1u : 0u, answer->headers_.count("syncstatus"));
    ASSERT_EQ(3u, answer->params_.size());
    EXPECT_EQ("{L}", answer->params_[2]);
    EXPECT_NE("", acceptedId(client, c.type, c.name))
        << "registered as any login; names differing in case are two servers, one known server";
  }
}

// Whether a server had another live link when one more logged in: the
// first link, and the first after all others closed, are alone.
TEST_F(SessionMgrOnLinks, ALoginTellsWhetherItsServerHadAnotherLiveLink) {
  auto loginAlone = [](wextest::FrameClient& client) {
    auto frame = wextest::makeEdgeLogin("F", "28", "{L}", kKey);
    frame.command_ = kSyncingLogin;
    client.send(frame);
    const auto answer = client.read();
    EXPECT_TRUE(answer && answer->flag_ == 0);
    return answer && answer->headers_.count("alone") == 1;
  };
  auto a = std::make_unique<wextest::FrameClient>(port());
  auto b = std::make_unique<wextest::FrameClient>(port());
  EXPECT_TRUE(loginAlone(*a));
  EXPECT_FALSE(loginAlone(*b));
  EXPECT_FALSE(loginAlone(*a)) << "a link logging in again is not alone while another lives";
  a->close();
  ASSERT_TRUE(wextest::waitUntil([] { return listed("28", "F").size() == 1; }));
  auto c = std::make_unique<wextest::FrameClient>(port());
  EXPECT_FALSE(loginAlone(*c));
  b->close();
  c->close();
  ASSERT_TRUE(wextest::waitUntil([] { return listed("28", "F").empty(); }));
  wextest::FrameClient d(port());
  EXPECT_TRUE(loginAlone(d)) << "the first link after all others closed";
}

// Picks, sends and logins from several threads while links come and go:
// no deadlock between the registry's locks and the failure hooks, and every
// picked link is one that logged in.
TEST_F(SessionMgrOnLinks, PicksRunWhileLinksComeAndGo) {
  std::vector<PeerLink> stay;
  for (const char* name : {"S1", "S2"}) stay.push_back(login(name, "27"));
  std::atomic<bool> done{false};
  std::atomic<int> strangers{0};
  const std::set<std::string> names{"S1", "S2", "C1", "C2"};
  std::vector<std::thread> pickers;
  for (int t = 0; t < 3; ++t) {
    pickers.emplace_back([&] {
      std::vector<nio::TcpConnectionPtr> all;
      while (!done) {
        const auto link = registry().GetConnection("27");
        registry().GetAllConnections("27", all);
        if (!link || !link->edgeLoginVerified() || !names.count(link->ServerName())) ++strangers;
      }
    });
  }
  for (int round = 0; round < 20; ++round) login(round % 2 ? "C1" : "C2", "27").client->close();
  done = true;
  for (auto& t : pickers) t.join();
  EXPECT_EQ(0, strangers.load());
  EXPECT_TRUE(
      wextest::waitUntil([] { return listed("27", "C1").empty() && listed("27", "C2").empty(); }));
}

}  // namespace
