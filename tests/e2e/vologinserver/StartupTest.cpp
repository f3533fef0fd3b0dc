// Start-up of the login server: what it asks the organisation server for,
// and the links it opens from the answers.
#include <algorithm>
#include <thread>

#include "RigFixture.h"

namespace e2e {
namespace {

class StartupTest : public RigTest {};

TEST_F(StartupTest, AsksForTheSystemSettingsBeforeTheServerList) {
  START_RIG();
  auto sys = rig().org->take(118);
  auto list = rig().org->take(117);
  ASSERT_TRUE(sys && list);
  std::vector<uint16_t> order;
  for (const auto& f : rig().org->frames())
    if (f.request->command_ == 117 || f.request->command_ == 118) order.push_back(f.request->command_);
  EXPECT_EQ((std::vector<uint16_t>{118, 117}), order);
  for (const auto* f : {&*sys, &*list}) {
    EXPECT_TRUE(f->verified) << "sent only on a link that passed its edge login";
    EXPECT_EQ(std::vector<std::string>{"0"}, f->request->params_);
  }
  EXPECT_EQ("", header(*sys->request, "type"));
  EXPECT_EQ("", header(*list->request, "serverid"));
}

// Three links to every server the organisation server lists, and as many
// as the edge-connection list says to the others; but never fewer than the
// server's threads, so that every thread has a link of its own to each
// backend and a request's reply comes back to the thread that sent it.
TEST_F(StartupTest, OpensALinkPerThreadToEveryListedServerAndThoseOfTheList) {
  RigOptions o;
  o.logLevel = "1";
  o.threads = 5;
  START_RIG(o);
  for (FakePeer* p : {rig().status.get(), rig().msg.get(), rig().group.get(), rig().push.get()}) {
    ASSERT_TRUE(p->waitLogins(5));
  }
  // Links beyond the expected ones would come within a few timer rounds.
  std::this_thread::sleep_for(Millis(500));
  for (FakePeer* p : {rig().status.get(), rig().msg.get(), rig().group.get(), rig().push.get()}) {
    EXPECT_EQ(5u, p->acceptedLinks());
    EXPECT_EQ(5u, p->loginsAccepted());
    EXPECT_EQ(0u, p->loginsRefused());
  }
  EXPECT_EQ(5u, rig().org->acceptedLinks()) << "already registered from the edge-connection list";
  EXPECT_EQ(5u, rig().file->acceptedLinks()) << "file servers come only from the list";
}

TEST_F(StartupTest, EdgeLoginNamesTheServerItsTypeAndAKeyedDigest) {
  START_RIG();
  auto login = rig().msg->take(16);
  ASSERT_TRUE(login);
  const auto& p = login->request->params_;
  ASSERT_GE(p.size(), 4u);
  EXPECT_EQ(kServerName, p[0]);
  EXPECT_EQ("2", p[1]);
  EXPECT_TRUE(login->verified || rig().msg->loginsAccepted() > 0);
  EXPECT_EQ(0u, rig().msg->loginsRefused()) << "the digest is keyed by EdgeKey";
}

TEST_F(StartupTest, SendsKeepAlivesOnItsLinks) {
  RigOptions o;
  o.heartbeatMs = 200;
  START_RIG(o);
  EXPECT_TRUE(rig().msg->waitCount(113, 3, Millis(5000)));
  EXPECT_TRUE(rig().org->waitCount(113, 3, Millis(5000)));
}

TEST_F(StartupTest, StopsOnSigterm) {
  START_RIG();
  const int status = rig().server->stop();
  ASSERT_NE(-1, status) << "did not end within the time";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal: " << status;
}

}  // namespace
}  // namespace e2e
