// The command table registers without a clash, and a second registration of
// any of its codes is refused; a handler that throws is answered in its own
// error form.
#include "LoginHandlerManager.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "LoginHandlerBase.h"
#include "core/IoPools.h"
#include "net/FrameClient.h"
#include "wexnetio/NetIO.h"

namespace {

TEST(LoginHandlerManager, TableRegistersOnceAndRefusesASecondTime) {
  EXPECT_TRUE(TorvikServer::VOLoginServer::registerHandlers());
  EXPECT_FALSE(TorvikServer::VOLoginServer::registerHandlers());
}

constexpr uint16_t kThrowing = 998;

// A handler of the login server whose error form keeps what its reply holds.
class ThrowingHandle : public TorvikServer::VOLoginServer::LoginHandlerBase {
 public:
  void sendErrorReply(int code) override { sendKeepingErrorReply(code); }
  void HandleMessage(const TorvikServer::WexNetIO::RequestBufferPtr& request) {
    acceptRequest(request);
    addParam("half-built");
    throw std::runtime_error("a handler's fault");
  }
};

// The exception is caught where the login server made the handler, so the
// answer is the handler's own form (here what it had built, then 501), not
// the library's generic one, and the connection goes on.
TEST(LoginHandlerManager, AThrowingHandlerIsAnsweredInItsOwnForm) {
  using TorvikServer::WexNetIO::NetIO;
  NetIO& netio = NetIO::instance();
  // Before the listener opens: the tables are read without a lock.
  ASSERT_TRUE(netio.InitHandler(kThrowing, TorvikServer::VOLoginServer::invokeHandler<ThrowingHandle>,
                                TorvikServer::WexNetIO::kHandlerTypePassive));
  wextest::startIoPools(2);
  netio.tcpAcceptor(0, true, nullptr);
  wextest::FrameClient client(netio.tcpListenPort());
  for (uint32_t sequence : {41u, 42u}) {
    client.send(wextest::makeFrame(kThrowing, {}, {}, {}, 0, sequence));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command_, kThrowing);
    EXPECT_EQ(r->sequence_, sequence);
    EXPECT_EQ(r->flag_, 1);
    EXPECT_EQ(r->params_, (std::vector<std::string>{"half-built", "501"}));
  }
}

}  // namespace
