// A small server built on the service host framework, run as a process by
// the framework's tests. Like every backend it serves only connections that
// passed its edge login: it answers an echo command, forwards command 2 to
// the organisation server of its edge-connection list (relaying the answer,
// or 929 when none comes or no link is up), answers the keep-alive and refuses every other
// command. Its own settings keys: FailRegister=1 makes the handler
// registration fail; StartupRequests=1 sends the login server's start-up
// requests (118, 117).
#include "common/HandlerCommon.h"
#include "common/ServerImpl.h"
#include "common/VoService.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace VOTestServer {

using WexNetIO::RequestBufferPtr;

constexpr uint16_t kEchoCommand = 1;
constexpr uint16_t kForwardCommand = 2;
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

// Command 2 to the organisation server, tracked under a new sequence; the
// answer (or the time-out) reaches the client with the client's sequence.
class ForwardHandler : public WexCommon::HandlerCommon {
 public:
  void sendErrorReply(int code) override { sendResettingErrorReply(code); }

  void HandleMessage(const RequestBufferPtr& request) {
    if (!acceptRequest(request)) return;
    setCommand(request->command_);
    for (const auto& p : request->params_) addParam(p);
    setSequence(WexCommon::nextSequence());
    // No organisation server linked: answered at once, as a time-out would be.
    if (!netio_->SendEdgeRequest("4", makeEdgeRequest(request->sequence_), false)) {
      resetResponse();
      sendErrorReply(929);
    }
  }
};

// The organisation server's answer to a forwarded 2, on the link we opened.
class ForwardReplyHandler : public WexCommon::HandlerCommon {
 public:
  void HandleMessage(const RequestBufferPtr& request) {
    if (!acceptRequest(request)) return;
    const auto pending = netio_->GetEdgeRequest(request->sequence_);
    if (!pending || !netio_->RemoveEdgeRequest(request->sequence_)) return;
    const auto client = pending->response_ ? pending->response_->connection_ : nullptr;
    if (!client) return;
    setCommand(request->command_);
    setSequence(pending->sequence_);
    setErrorFlag(request->flag_);
    for (const auto& p : request->params_) addParam(p);
    client->sendBundleMessage(response_buffer_);
  }
};

// Answers to our keep-alives: nothing to do.
class KeepAliveAnswerHandler : public WexCommon::HandlerCommon {
 public:
  void HandleMessage(const RequestBufferPtr&) {}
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
  void readOwnKeys() override {
    failRegister_ = WexCommon::readSettingNumber("FailRegister", 0) != 0;
    startupRequests_ = WexCommon::readSettingNumber("StartupRequests", 0) != 0;
  }

  bool registerHandlers() override {
    using WexCommon::behindEdgeLogin;
    using WexNetIO::kHandlerTypeActive;
    using WexNetIO::kHandlerTypePassive;
    bool ok =
        registerEdgeLoginHandlers() &&
        netio_->InitHandler(kEchoCommand, behindEdgeLogin(handle<EchoHandler>), kHandlerTypePassive) &&
        netio_->InitHandler(kForwardCommand, behindEdgeLogin(handle<ForwardHandler>),
                            kHandlerTypePassive) &&
        netio_->InitHandler(kKeepAliveCommand, behindEdgeLogin(handle<KeepAliveHandler>),
                            kHandlerTypePassive) &&
        netio_->InitHandler(0, behindEdgeLogin(handle<DefaultHandler>), kHandlerTypePassive) &&
        netio_->InitHandler(kForwardCommand, handle<ForwardReplyHandler>, kHandlerTypeActive) &&
        netio_->InitHandler(kKeepAliveCommand, handle<KeepAliveAnswerHandler>, kHandlerTypeActive);
    // A code registered twice keeps its first handler and fails the second.
    if (failRegister_) ok = ok && netio_->InitHandler(kEchoCommand, handle<EchoHandler>, kHandlerTypePassive);
    return ok;
  }

  void sendStartupRequests() override {
    if (startupRequests_) WexCommon::sendConfigStartupRequests();
  }

 private:
  bool failRegister_ = false;
  bool startupRequests_ = false;
};

using Server = WexCommon::ServerFacade<TestServerImpl>;

}  // namespace VOTestServer
}  // namespace TorvikServer

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOTestServer::Server>("VoTestServer",
                                                                                  argc, argv);
}
