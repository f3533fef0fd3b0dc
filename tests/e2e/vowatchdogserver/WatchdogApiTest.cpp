// The watchdog's commands as administrators send them: through the real API
// server, whose type-"10" link is the one the watchdog serves them on, to
// the real watchdog watching the real login server installed through the kit.
#include "ApiRig.h"
#include "RigFixture.h"

namespace e2e {
namespace {

class WatchdogThroughApiTest : public WatchdogTest {
 protected:
  void startApi() {
    apie2e::ApiRigOptions o;
    o.edgeKey = kEdgeKey;
    o.listedTypes = {};
    o.extraEdges = {{"9", "90", rig().watchdogPort, 2, "127.0.0.1"}};
    try {
      api_ = std::make_unique<apie2e::ApiRig>(o);
      api_->start();
    } catch (const std::exception& e) {
      FAIL() << e.what();
    }
  }

  void TearDown() override {
    if (api_ && HasFailure() && api_->server)
      std::cerr << "--- API server output ---\n" << api_->server->out() << "\n" << api_->logText();
    api_.reset();
    WatchdogTest::TearDown();
  }

  std::unique_ptr<apie2e::ApiRig> api_;
};

TEST_F(WatchdogThroughApiTest, HttpMethod945StopsTheLoginServer) {
  START_RIG();
  ASSERT_NO_FATAL_FAILURE(startApi());
  ASSERT_TRUE(rig().running(kLogin));
  auto c = api_->connect();
  const std::string service = "voservercode=VoLoginServer|serverip=127.0.0.1|serverport=6668";
  auto query = apie2e::post(*c, apie2e::Call("944", {{"prop", service}}), Millis(20000));
  ASSERT_TRUE(query);
  EXPECT_EQ("VoServerCode=VoLoginServer;ServerIP=127.0.0.1;ServerPort=6668;Status=1",
            apie2e::element(query->body, "body"));

  auto stop = apie2e::post(*c, apie2e::Call("945", {{"prop", service + "|status=0"}}), Millis(30000));
  ASSERT_TRUE(stop);
  EXPECT_EQ("HTTP/1.1 200", stop->firstLine);
  EXPECT_EQ("0", apie2e::element(stop->body, "result"));
  EXPECT_EQ("VoServerCode=VoLoginServer;ServerIP=127.0.0.1;ServerPort=6668;Status=2",
            apie2e::element(stop->body, "body"));
  EXPECT_FALSE(rig().running(kLogin));
  EXPECT_FALSE(rig().waitLoginPort(Millis(500)));
}

}  // namespace
}  // namespace e2e
