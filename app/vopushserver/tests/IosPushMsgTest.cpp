/*
 * Drives the push sender against a fake gateway on the local machine, over real TLS connections.
 * Each test starts with fresh settings, one certificate pair in T1/A2 and no kept contexts, then
 * connects by tenant and app name and looks at what the gateway recorded. The sender and the
 * settings are process-wide singletons, so whatever a test changes has to be undone in TearDown.
 */
#include "IosPushMsg.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ApnsPayload.h"
#include "PushCerts.h"
#include "PushServerConfig.h"
#include "core/FakeApnsGateway.h"
#include "core/Hex.h"
#include "core/SilentListener.h"
#include "core/TempDir.h"
#include "core/TestCa.h"
#include "core/Wait.h"

namespace TorvikServer {
namespace VoPushServer {
namespace {

const std::string kToken = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Two CAs are in play: clients_ issues the sender's certificates, which the gateway is told to
// accept, and the gateway's own CA goes into apnsCaFile for the sender to check.
class IosPushMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_ = std::make_unique<wextest::FakeApnsGateway>(
        wextest::FakeApnsGateway::Options{nullptr, clients_.caFile(), 0});
    PushServerConfig& config = PushServerConfig::instance();
    // reset comes before the single settings, since it would overwrite them; it also puts the
    // certificate root below the temporary folder.
    config.reset(dir_.path());
    config.apnsHost = "127.0.0.1";
    config.apnsPort = gateway_->port();
    config.apnsCaFile = gateway_->caFile();
    config.certConnectPassword = "654321";
    writePair("T1/A2", "app T1 A2", "654321");
    // The sender outlives each test, so contexts from an earlier one must not be used with this
    // test's files.
    push_.ForgetContexts();
  }
  void TearDown() override {
    push_.ForgetContexts();
    // Also takes back the port, passwords and time-out that single tests set.
    PushServerConfig::instance().reset("");
  }

  // Issues a client certificate whose subject is name, by which the gateway's record later tells
  // which folder's pair was used. An empty password leaves the key unencrypted.
  void writePair(const std::string& relative, const std::string& name,
                 const std::string& password = "") {
    const auto pair = clients_.issueClientCert(name, password);
    dir_.write("certs/" + relative + "/" + kCertFileName, wextest::readFile(pair.certFile));
    dir_.write("certs/" + relative + "/" + kKeyFileName, wextest::readFile(pair.keyFile));
  }

  wextest::TempDir dir_{"iospush"};
  wextest::TestCa clients_;
  std::unique_ptr<wextest::FakeApnsGateway> gateway_;
  IosPushMsg& push_ = IosPushMsg::instance();
};

TEST_F(IosPushMsgTest, WritesOneFramePerNotificationWithTheFoldersCertificate) {
  SSL_ConnectionPtr c = push_.Connect("T1", "A2");
  ASSERT_TRUE(c);
  EXPECT_TRUE(push_.Send(c, kToken, "Hi", 3, "open"));
  // The blanks are skipped in decoding, so the gateway must see the same token as in the first
  // frame.
  EXPECT_TRUE(push_.Send(c, "0011 2233 4455 6677 8899aabbccddeeff00112233445566778899aabbccddeeff",
                         "second", 0, "open"));
  // Refused: nothing is written, the connection stays usable.
  EXPECT_FALSE(push_.Send(c, kToken.substr(1), "x", 1, "open"));
  EXPECT_FALSE(push_.Send(c, kToken, "", 1, "open"));
  EXPECT_FALSE(push_.Send(c, kToken, "x", 1, ""));
  // Still 64 characters long, so it is the letters that are refused and not the length.
  EXPECT_FALSE(push_.Send(c, "zz" + kToken.substr(2), "x", 1, "open"));
  EXPECT_TRUE(push_.Send(c, kToken, "third", -1, "open"));
  push_.Close(c);
  // Close also empties the caller's pointer.
  EXPECT_FALSE(c);

  // The gateway reads on its own side, so the frames may arrive after Send has returned.
  ASSERT_TRUE(gateway_->waitForFrames(3, std::chrono::seconds(10)));
  // A copy, so the references into it below stay valid while the gateway goes on recording.
  const auto connections = gateway_->connections();
  ASSERT_EQ(1u, connections.size());
  EXPECT_EQ("app T1 A2", connections[0].subject);
  const auto& frames = connections[0].frames;
  ASSERT_EQ(3u, frames.size());
  EXPECT_EQ(1, frames[0].command);
  EXPECT_EQ("d2040000", wextest::toHex(frames[0].identifier));
  EXPECT_EQ(kToken, wextest::toHex(frames[0].token));
  EXPECT_EQ(ApnsPayload("Hi", 3, "open").json(), frames[0].payload);
  EXPECT_EQ(kToken, wextest::toHex(frames[1].token));
  EXPECT_EQ(ApnsPayload("second", 0, "open").json(), frames[1].payload);
  EXPECT_NE(std::string::npos, frames[2].payload.find("\"badge\":-1"));
  EXPECT_TRUE(wextest::waitUntil([&] { return gateway_->connections()[0].closed; }));
  // No stray bytes after the third frame: the four refused calls wrote nothing, not even part of a
  // frame.
  EXPECT_TRUE(gateway_->connections()[0].rest.empty());
}

TEST_F(IosPushMsgTest, TheRootPairServesTwoEmptyNames) {
  writePair("", "the root pair");
  // Two empty names stand for the certificate root itself, so the pair lies directly in certs.
  SSL_ConnectionPtr c = push_.Connect("", "");
  ASSERT_TRUE(c);
  EXPECT_TRUE(push_.Send(c, kToken, "x", 1, "open"));
  push_.Close(c);
  ASSERT_TRUE(gateway_->waitForFrames(1, std::chrono::seconds(10)));
  EXPECT_EQ("the root pair", gateway_->connections()[0].subject);
}

TEST_F(IosPushMsgTest, TheGatewayMustChainToATrustedCaAndNameTheHost) {
  wextest::TestCa stranger;
  PushServerConfig& config = PushServerConfig::instance();
  config.apnsCaFile = stranger.caFile();
  SSL_ConnectionPtr c = push_.Connect("T1", "A2");
  EXPECT_FALSE(c) << "a gateway certificate of another CA";

  // A CA in the pair's folder is trusted as well.
  gateway_->ca()->writeHashedCa(dir_.file("certs/T1/A2"));
  // Needed after the change on disk, so that the next Connect builds its context with the CA just
  // added to the folder.
  push_.ForgetContexts();
  c = push_.Connect("T1", "A2");
  EXPECT_TRUE(c);
  push_.Close(c);

  // The right CA, but a certificate for another name.
  wextest::FakeApnsGateway elsewhere({std::make_shared<wextest::TestCa>(
                                          std::vector<std::string>{"push.example"}),
                                      clients_.caFile(), 0});
  config.apnsPort = elsewhere.port();
  config.apnsCaFile = elsewhere.caFile();
  push_.ForgetContexts();
  EXPECT_FALSE(push_.Connect("T1", "A2"));
  config.apnsHost = "localhost";
  EXPECT_FALSE(push_.Connect("T1", "A2"));
  EXPECT_EQ(0u, elsewhere.frameCount());
  EXPECT_EQ(0u, gateway_->frameCount());
}

TEST_F(IosPushMsgTest, FailuresBeforeTheHandshakeReturnNothing) {
  PushServerConfig& config = PushServerConfig::instance();
  EXPECT_FALSE(push_.Connect("T1", "missing")) << "no pair";
  // The invalid top-level domain is reserved and never resolves, so this fails at the name lookup.
  config.apnsHost = "no-such-host.invalid";
  EXPECT_FALSE(push_.Connect("T1", "A2"));
  config.apnsHost = "127.0.0.1";
  config.apnsPort = static_cast<uint16_t>(wextest::freePort());
  EXPECT_FALSE(push_.Connect("T1", "A2")) << "nothing listens";
  config.certConnectPassword = "wrong";
  writePair("T1/locked", "locked", "654321");
  push_.ForgetContexts();
  // Back to the listening gateway, so that the wrong key password is the only thing left to fail.
  config.apnsPort = gateway_->port();
  EXPECT_FALSE(push_.Connect("T1", "locked")) << "the key needs the connection password";
}

// The listener never answers the handshake. The limit is set to 300 ms; the 5 s bound leaves room
// for a slow machine yet lies below the built-in 10 s, so a sender that ignored the setting would
// fail.
TEST_F(IosPushMsgTest, ASilentGatewayHoldsTheSenderOnlyForTheTimeOut) {
  wextest::SilentListener silent;
  PushServerConfig& config = PushServerConfig::instance();
  config.apnsPort = silent.port();
  config.ioTimeout = std::chrono::milliseconds(300);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(push_.Connect("T1", "A2"));
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_LT(took, std::chrono::seconds(5)) << "the handshake gave up";
}

}  // namespace
}  // namespace VoPushServer
}  // namespace TorvikServer
