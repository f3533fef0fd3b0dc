// A small server built on the service host framework, run as a process by
// the framework's tests: it answers an echo command and the keep-alive, and
// refuses every other command. Its own settings key FailRegister=1 makes the
// handler registration fail.
#include "common/HandlerCommon.h"
#include "common/ServerImpl.h"
#include "common/VoService.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VOTestServer {

using WexNetIO::RequestBufferPtr;

constexpr uint16_t kEchoCommand = 1;
constexpr uint16_t kKeepAliveCommand = 113;

class EchoHandler : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }

  void HandleMessage(const RequestBufferPtr& request) {
    if (!acceptRequest(request)) return;
    if (request->params_.empty()) {
      sendErrorReply(220);
      return;
    }
    setCommand(request->command_);
    setSequence(request->sequence_);
    for (const auto& p : request->params_) addParam(p);
    setProperty("Echo-Server", config_->ServerName);
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
  }
};

class KeepAliveHandler : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }

  void HandleMessage(const RequestBufferPtr& request) {
    if (!acceptRequest(request)) return;
    setCommand(kKeepAliveCommand);
    setSequence(request->sequence_);
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
  }
};

// Commands nobody registered.
class DefaultHandler : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }

  void HandleMessage(const RequestBufferPtr& request) {
    if (!acceptRequest(request)) return;
    sendErrorReply(302);
  }
};

template <typename Handler>
void handle(const RequestBufferPtr& request) {
  Handler handler;
  handler.HandleMessage(request);
}

class TestServerImpl : public WexCommon::ServerImpl {
 public:
  TestServerImpl()
      : ServerImpl(WexCommon::ServerIdentity{"votestserver", "VoTestServer", "TestServer", 6670, "9"}) {}

 protected:
  void readOwnKeys() override { failRegister_ = WexCommon::readSettingNumber("FailRegister", 0) != 0; }

  bool registerHandlers() override {
    using WexNetIO::kHandlerTypePassive;
    bool ok = netio_->InitHandler(kEchoCommand, handle<EchoHandler>, kHandlerTypePassive) &&
              netio_->InitHandler(kKeepAliveCommand, handle<KeepAliveHandler>, kHandlerTypePassive) &&
              netio_->InitHandler(0, handle<DefaultHandler>, kHandlerTypePassive);
    // A code registered twice keeps its first handler and fails the second.
    if (failRegister_) ok = ok && netio_->InitHandler(kEchoCommand, handle<EchoHandler>, kHandlerTypePassive);
    return ok;
  }

 private:
  bool failRegister_ = false;
};

using Server = WexCommon::ServerFacade<TestServerImpl>;

}  // namespace VOTestServer
}  // namespace TorvikServer

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOTestServer::Server>("VoTestServer",
                                                                                  argc, argv);
}
