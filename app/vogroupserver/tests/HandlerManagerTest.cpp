#include "HandlerManager.h"

#include <atomic>

#include <gtest/gtest.h>

#include "net/FrameClient.h"
#include "net/IoPools.h"
#include "wexnetio/NetIO.h"

using namespace TorvikServer::VOGroupServer;
namespace nio = TorvikServer::WexNetIO;

namespace {

// A code of the table that is taken already keeps its first handler, and the
// registration as a whole fails; the other codes are registered all the same.
TEST(HandlerManager, ACodeRegisteredTwiceFailsTheRegistration) {
  wextest::startIoPools();
  nio::NetIO& netio = nio::NetIO::instance();
  std::atomic<int> first{0};
  ASSERT_TRUE(netio.InitHandler(449, [&](const nio::RequestBufferPtr&) { ++first; }, nio::kHandlerTypePassive));
  EXPECT_FALSE(HandlerManager::instance().RegisterHandlers());
  netio.tcpAcceptor(0, true, nullptr);
  wextest::FrameClient client(netio.tcpListenPort());
  client.send(wextest::makeFrame(449, {"G1", "M1"}, {}, {}, 0, 5));
  client.send(wextest::makeFrame(113, {}, {{"_ssid_", "T1"}}, {}, 0, 6));
  auto answer = client.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ(113, answer->command_) << "the group server's keep-alive answers";
  EXPECT_EQ(6u, answer->sequence_);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_TRUE(answer->params_.empty());
  EXPECT_TRUE(answer->headers_.empty());
  EXPECT_EQ(1, first.load()) << "449 stays with its first handler";
  EXPECT_FALSE(HandlerManager::instance().RegisterHandlers()) << "every code is taken now";
}

}  // namespace
