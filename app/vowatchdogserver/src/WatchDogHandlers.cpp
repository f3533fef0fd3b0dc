/*
 * Answers the watchdog's five commands, each through a handler object built for that one request.
 * A peer first logs its link in with 16, which marks the connection verified and registers it with
 * the peer's server type as session type. Commands 944 and 945 depend on that login: they check
 * the link, look the named service up in the ServiceTable and then act through the service calls.
 * Their answer goes out only after the call returns, so a 945 occupies its thread for the whole
 * start or stop.
 */
#include "WatchDogHandlers.h"

#include <cerrno>
#include <cstdlib>

#include "ServiceCalls.h"
#include "ServiceTable.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoWatchDogServer {

using WexNetIO::RequestBufferPtr;
using WexNetIO::TcpConnectionPtr;

namespace {

constexpr uint16_t kKeepAliveCommand = 113;
constexpr uint16_t kClientLoginCommand = 8;
constexpr uint16_t kEdgeLoginCommand = 16;
constexpr uint16_t kServiceStatusCommand = 944;
constexpr uint16_t kStartOrStopCommand = 945;
constexpr const char* kLinkConnectionType = "login";

// The whole text as a decimal number (an optional sign first), else 0.
int64_t decimalOrZero(const std::string& text) {
  if (text.empty()) return 0;
  // strtoll reports overflow only through errno, and a stale value there would turn a good number
  // into 0. "12x" gives 0 because end stops at the "x".
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0') return 0;
  return n;
}

// The handler is a local and is gone once Handle returns, so nothing that runs later may keep a
// pointer to it.
template <typename Handler>
void invoke(const RequestBufferPtr& request) {
  Handler handler;
  handler.Handle(request);
}

}  // namespace

// ---- the base -------------------------------------------------------------------

int64_t WatchDogHandler::getPropertyInt(const std::string& name) const {
  return decimalOrZero(getProperty(name));
}

void WatchDogHandler::sendHeaderErrorReply(int code) {
  resetResponse();
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  // Echoed as a number, not as received: "007" goes back as "7", and a missing or malformed value
  // as "0".
  setProperty("_platform_", std::to_string(getPropertyInt("_platform_")));
  sendKeepingErrorReply(code);
}

// Sends the refusal itself, so a caller just returns on false. It dereferences request_buffer_,
// which must be set before the call.
bool WatchDogHandler::passApiServerCheck() {
  const int refusal = WexCommon::peerTypeRefusal(*request_buffer_, {kApiServerType});
  if (refusal == 0) return true;
  sendErrorReply(refusal);
  return false;
}

// ---- 113 ----------------------------------------------------------------------------

void HACCheckClientLiveHandler::Handle(RequestBufferPtr request) {
  if (!acceptRequest(request)) return;
  setCommand(request->command_);
  setSequence(request->sequence_);
  setProperty("_ssid_", getProperty("_ssid_"));
  setProperty("_userid_", getProperty("_userid_"));
  setProperty("_platform_", std::to_string(getPropertyInt("_platform_")));
  if (request->connection_) request->connection_->sendBundleMessage(response_buffer_);
}

// ---- 8 ------------------------------------------------------------------------------

void LoginHandler::Handle(RequestBufferPtr request) {
  if (!acceptRequest(request)) return;
  // Seven parameters are required although only the first two are used; the check also covers the
  // indexing below.
  if (request->params_.size() < 7) {
    sendErrorReply(220);
    return;
  }
  // An answer only: nobody is logged in, so the link gains nothing by it.
  setCommand(request->command_);
  setSequence(request->sequence_);
  addParam(request->params_[0]);
  addParam(request->params_[1]);
  if (request->connection_) request->connection_->sendBundleMessage(response_buffer_);
}

// ---- 16 -----------------------------------------------------------------------------

void HACLoginHandler::sendErrorReply(int code) {
  resetResponse();
  if (request_buffer_) setCommand(request_buffer_->command_);
  addParamInt(code);
  setErrorFlag(1);
  if (response_buffer_->connection_)
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

void HACLoginHandler::Handle(RequestBufferPtr request) {
  if (!acceptRequest(request)) return;
  const std::vector<std::string>& p = request->params_;
  if (p.size() < 4) {
    sendErrorReply(220);
    return;
  }
  const std::string& name = p[0];
  // Reading and rewriting the number gives the type one spelling: "010" becomes "10", as in
  // kApiServerType, and text that is no number becomes "0".
  const std::string type = std::to_string(decimalOrZero(p[1]));
  const std::string& linkId = p[2];
  const TcpConnectionPtr& connection = request->connection_;
  if (!WexCommon::verifyEdgeLoginDigest(name, linkId, p[3])) {
    utils_->writeLog(WexUtils::WARN, "HACLoginHandler: link login of %1% (type %2%) refused",
                     name, type);
    sendErrorReply(912);
    return;
  }
  for (const TcpConnectionPtr& holder : netio_->userConnections(linkId)) {
    // The ids are compared so that a connection may log in again under the link id it already
    // holds. A request without a connection is refused as soon as there is a holder.
    if (holder && (!connection || holder->id() != connection->id())) {
      utils_->writeLog(WexUtils::WARN,
                       "HACLoginHandler: link id %1% of %2% is held by another connection",
                       linkId, name);
      sendErrorReply(912);
      return;
    }
  }
  setCommand(kEdgeLoginCommand);
  addParam(name);
  addParam(type);
  addParam(linkId);
  // Without a connection there is nothing to register and nobody to answer.
  if (!connection) return;
  // A connection that logs in again under another link id gives up its
  // earlier registration, which is its own.
  const std::string earlier = connection->userID();
  // The new id is upper-cased for the comparison, so "ab1" after "AB1" is the same link and keeps
  // its registration.
  if (!earlier.empty() && earlier != utils_->toUpper(linkId))
    netio_->removeConnection(earlier, connection->sessionType(), connection->connectionType(),
                             connection->id());
  // Verified before the answer leaves, so a command sent right after the
  // answer finds the link verified. The session type is the peer's server
  // type, which the check of 944 and 945 reads.
  connection->setEdgeLoginVerified(true);
  netio_->addConnection(linkId, type, kLinkConnectionType, connection);
  connection->sendBundleMessage(response_buffer_);
}

// ---- 944 and 945 --------------------------------------------------------------------

namespace {

// The answer of 944 and 945: the request's command and sequence, the three
// headers echoed and the status.
void replyWithStatus(WatchDogHandler& handler, const std::string& status) {
  const RequestBufferPtr& request = handler.request();
  handler.setCommand(request->command_);
  handler.setSequence(request->sequence_);
  handler.setErrorFlag(0);
  handler.setProperty("voservercode", handler.getProperty("voservercode"));
  handler.setProperty("serverip", handler.getProperty("serverip"));
  handler.setProperty("serverport", handler.getProperty("serverport"));
  handler.setProperty("status", status);
  if (request->connection_) request->connection_->sendBundleMessage(handler.response());
}

}  // namespace

void WatchServiceStatusHandler::Handle(RequestBufferPtr request) {
  if (!request) return;
  // A refusal takes its command from the request and leaves through the response's connection, so
  // both are set before passApiServerCheck, which runs ahead of acceptRequest.
  request_buffer_ = request;
  response_buffer_->connection_ = request->connection_;
  if (!passApiServerCheck() || !acceptRequest(request)) return;
  const std::string name = getProperty("voservercode");
  const ServiceTable& table = ServiceTable::instance();
  // "0" stands for not installed or not known, "1" for running and "2" for the rest, a service
  // that cannot be opened or queried included. No control lock is taken, so a status request does
  // not wait for a start or stop in progress.
  std::string status = "0";
  if (table.IsServiceInstalled(name) && table.isKnownService(name))
    status = IsServiceRunning(name) ? "1" : "2";
  replyWithStatus(*this, status);
}

std::string StartOrStopServiceHandler::StartOrStopService(const std::string& serviceName,
                                                          const std::string& status) {
  ServiceTable& table = ServiceTable::instance();
  if (!table.IsServiceInstalled(serviceName) || !table.isKnownService(serviceName)) return "0";
  // Waits while the restart check or another 945 works on the same service; the other known
  // services have locks of their own and are not held up.
  const auto control = table.holdControl(serviceName);
  if (status == "1") {
    // Cleared before the start, so if the start fails and "2" is answered, the restart check may
    // still try again for a service listed as "true".
    table.setStoppedByCommand(serviceName, false);
    return StartNamedService(serviceName) ? "1" : "2";
  }
  if (status == "0") {
    // A failed stop answers "1", yet the mark stays set, and the restart check leaves the service
    // alone until a start command clears it.
    table.setStoppedByCommand(serviceName, true);
    return StopNamedService(serviceName) ? "2" : "1";
  }
  // An unknown status leaves the mark and the service untouched; Handle still answers, with an
  // empty status and error flag 0.
  return std::string();
}

void StartOrStopServiceHandler::Handle(RequestBufferPtr request) {
  if (!request) return;
  request_buffer_ = request;
  response_buffer_->connection_ = request->connection_;
  if (!passApiServerCheck() || !acceptRequest(request)) return;
  replyWithStatus(*this, StartOrStopService(getProperty("voservercode"), getProperty("status")));
}

// ---- registration -------------------------------------------------------------------

HandlerManager& HandlerManager::instance() {
  static HandlerManager manager;
  return manager;
}

bool HandlerManager::RegisterHandlers() {
  WexNetIO::NetIO& netio = WexNetIO::NetIO::instance();
  const struct {
    uint16_t command;
    WexNetIO::RequestHandler handler;
  } table[] = {
      {kKeepAliveCommand, invoke<HACCheckClientLiveHandler>},
      {kClientLoginCommand, invoke<LoginHandler>},
      {kEdgeLoginCommand, invoke<HACLoginHandler>},
      {kServiceStatusCommand, invoke<WatchServiceStatusHandler>},
      {kStartOrStopCommand, invoke<StartOrStopServiceHandler>},
  };
  bool all = true;
  // InitHandler stands left of the &&, so an earlier failure does not skip the registrations after
  // it.
  for (const auto& entry : table)
    all = netio.InitHandler(entry.command, entry.handler, WexNetIO::kHandlerTypePassive) && all;
  return all;
}

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
