#include "common/HandlerCommon.h"

#include <mutex>

#include "common/ServerConfig.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/MD5Encrypt.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

using WexNetIO::RequestBufferPtr;
using WexNetIO::ResponseBuffer;
using WexNetIO::TcpConnectionPtr;

namespace {

constexpr int32_t kSequenceWrap = 1000000000;

std::mutex& sequenceMutex() {
  static std::mutex m;
  return m;
}

int32_t g_sequence = 0;

}  // namespace

HandlerCommon::HandlerCommon()
    : utils_(&WexUtils::Utils::instance()),
      netio_(&WexNetIO::NetIO::instance()),
      config_(&ServerConfig::instance()),
      response_buffer_(std::make_shared<ResponseBuffer>()) {
  response_buffer_->endpoint_ =
      boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0);
}

HandlerCommon::~HandlerCommon() = default;

void HandlerCommon::Handle(RequestBufferPtr request) { request.reset(); }

void HandlerCommon::sendErrorReply(int) {}

bool HandlerCommon::acceptRequest(const RequestBufferPtr& request) {
  request_buffer_ = request;
  if (request) response_buffer_->connection_ = request->connection_;
  if (!request || request->state_ == WexNetIO::kRequestStateError) {
    sendErrorReply(220);
    return false;
  }
  return true;
}

void HandlerCommon::resetResponse() {
  response_buffer_->command_ = 0;
  response_buffer_->sequence_ = 0;
  response_buffer_->flag_ = 0;
  response_buffer_->params_.clear();
  response_buffer_->headers_.clear();
  response_buffer_->content_.clear();
}

void HandlerCommon::setCommand(uint16_t command) { response_buffer_->command_ = command; }
void HandlerCommon::setSequence(uint32_t sequence) { response_buffer_->sequence_ = sequence; }
void HandlerCommon::setErrorFlag(uint8_t flag) { response_buffer_->flag_ = flag; }
void HandlerCommon::setCipher(uint8_t cipher) { response_buffer_->cipher_ = cipher; }
void HandlerCommon::addParam(const std::string& param) { response_buffer_->params_.push_back(param); }
void HandlerCommon::addParamInt(int32_t value) {
  response_buffer_->params_.push_back(std::to_string(value));
}

void HandlerCommon::setProperty(const std::string& name, const std::string& value) {
  response_buffer_->headers_[utils_->toLower(name)] = value;
}

void HandlerCommon::setContent(const std::string& content) { response_buffer_->content_ = content; }

void HandlerCommon::setContentLength(int64_t length) {
  setProperty("Content-Length", std::to_string(length));
}

std::string HandlerCommon::getProperty(const std::string& name) const {
  if (!request_buffer_) return std::string();
  const auto it = request_buffer_->headers_.find(utils_->toLower(name));
  return it == request_buffer_->headers_.end() ? std::string() : it->second;
}

void HandlerCommon::sendResettingErrorReply(int code) {
  resetResponse();
  sendKeepingErrorReply(code);
}

void HandlerCommon::sendKeepingErrorReply(int code) {
  if (request_buffer_) response_buffer_->command_ = request_buffer_->command_;
  addParamInt(code);
  response_buffer_->flag_ = 1;
  if (request_buffer_) response_buffer_->sequence_ = request_buffer_->sequence_;
  if (response_buffer_->connection_)
    response_buffer_->connection_->sendBundleMessage(response_buffer_);
}

void HandlerCommon::sendEdgeLogin(const TcpConnectionPtr& link) {
  if (!link) return;
  response_buffer_->connection_ = link;
  response_buffer_->command_ = 16;
  addParam(config_->ServerName);
  addParam(config_->identity().typeCode);
  addParam(link->id());
  addParam(edgeLoginDigest(config_->ServerName, link->id()));
  addParam("0");
  link->sendBundleMessage(response_buffer_);
}

void HandlerCommon::sendKeepAlive(const TcpConnectionPtr& link) {
  if (!link) return;
  response_buffer_->connection_ = link;
  response_buffer_->command_ = 113;
  response_buffer_->flag_ = 0;
  response_buffer_->sequence_ = nextSequence();
  link->sendBundleMessage(response_buffer_);
}

void edgeConnectCallback(const TcpConnectionPtr& link, const std::string&) {
  EdgeActiveConnectHandle handle;
  handle.sendEdgeLogin(link);
}

void edgeHeartbeatCallback(const TcpConnectionPtr& link, const std::string&) {
  EdgeActiveCCLHandle handle;
  handle.sendKeepAlive(link);
}

uint32_t nextSequence() {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  const int32_t r = g_sequence > kSequenceWrap ? 0 : g_sequence;
  g_sequence = r + 1;
  return static_cast<uint32_t>(r);
}

void setNextSequenceForTest(int32_t value) {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  g_sequence = value;
}

std::string hmacMd5Hex(const std::string& key, const std::string& message) {
  constexpr std::size_t kBlock = 64;
  std::string k = key;
  WexUtils::CMD5Encrypt md5;
  if (k.size() > kBlock) {
    // A long key is first digested to its 16 raw bytes.
    const std::string hex = md5.Encrypt(k.data(), k.size());
    k.clear();
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      k += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  const std::string innerHex = md5.Encrypt((inner + message).data(), inner.size() + message.size());
  std::string innerRaw;
  for (std::size_t i = 0; i + 1 < innerHex.size(); i += 2)
    innerRaw += static_cast<char>(std::stoi(innerHex.substr(i, 2), nullptr, 16));
  const std::string all = outer + innerRaw;
  return md5.Encrypt(all.data(), all.size());
}

std::string edgeLoginDigest(const std::string& serverName, const std::string& linkId) {
  const std::string& key = ServerConfig::instance().EdgeKey;
  if (!key.empty()) return hmacMd5Hex(key, serverName + linkId);
  std::string text = serverName + linkId;
  WexUtils::Utils::instance().MD5Encrypt(text);
  return text;
}

bool verifyEdgeLoginDigest(const std::string& serverName, const std::string& linkId,
                           const std::string& digest) {
  const std::string expected = edgeLoginDigest(serverName, linkId);
  if (expected.size() != digest.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ digest[i]);
  return diff == 0;
}

bool isInternalProperty(const std::string& name) {
  return !name.empty() && name.front() == '_' && name.back() == '_';
}

bool isRelayedReply(uint16_t command) { return command != 604; }

bool parsePairList(const std::pair<std::string, std::string>& separators,
                   const std::string& text, std::map<std::string, std::string>& out) {
  if (text.empty()) return false;
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  for (const auto& entry : utils.splitString(text, separators.first)) {
    if (entry.empty()) continue;
    const auto pair = utils.splitString(entry, separators.second);
    if (pair.size() != 2) {
      out.clear();
      return false;
    }
    out.emplace(pair[0], pair[1]);
  }
  return true;
}

bool splitUserKey(const std::string& key, std::string& userId, std::string& tenantId) {
  const std::size_t at = key.find('@');
  if (at == std::string::npos) {
    userId = key;
    return true;
  }
  userId = key.substr(0, at);
  tenantId = key.substr(at + 1);
  return true;
}

}  // namespace WexCommon
}  // namespace TorvikServer
