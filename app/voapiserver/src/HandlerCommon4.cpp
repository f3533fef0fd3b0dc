/*
 * Gives the text-protocol handlers their shared parts: pointers to the process-wide singletons, a
 * reply buffer to fill, header access by lower-cased name, and a sequence counter. A derived
 * handler stores the request, fills the reply through the setters and sends it itself, since the
 * handling and sending methods here do nothing. The counter is shared by all handler objects and
 * guarded by a mutex.
 */
#include "HandlerCommon4.h"

#include <mutex>

#include "common/ServerConfig.h"
#include "common/TextHelpers.h"
#include "wexnetio/NetIO.h"
#include "wexnetio4/NetIO.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace VoApiServer {

namespace {

constexpr uint32_t kSequenceWrap = 1000000000;

std::mutex& sequenceMutex() {
  static std::mutex m;
  return m;
}

// The number the next call hands out, read and written under sequenceMutex().
uint32_t g_sequence = 0;

}  // namespace

// The reply buffer exists from the start, so the setters use it without a test; request_ stays
// empty until a derived handler sets it.
HandlerCommon4::HandlerCommon4()
    : utils_(&WexUtils::Utils::instance()),
      textNetio_(&WexNetIO4::NetIO::instance()),
      netio_(&WexNetIO::NetIO::instance()),
      config_(&WexCommon::ServerConfig::instance()),
      response_(std::make_shared<WexNetIO4::ResponseBuffer>()) {}

HandlerCommon4::~HandlerCommon4() = default;

void HandlerCommon4::handleMessage(const WexNetIO4::RequestBufferPtr&) {}
void HandlerCommon4::sendResponse() {}
void HandlerCommon4::sendErrorReply() {}

void HandlerCommon4::addParam(const std::string& param) { response_->params_.push_back(param); }

void HandlerCommon4::resetResponse() {
  response_->command_.clear();
  response_->params_.clear();
  response_->headers_.clear();
  response_->content_.clear();
}

std::string HandlerCommon4::getProperty(const std::string& name) const {
  if (!request_) return std::string();
  // Only the asked name is lower-cased here, so a header stored with capitals is not found.
  const auto it = request_->headers_.find(utils_->toLower(name));
  return it == request_->headers_.end() ? std::string() : it->second;
}

int64_t HandlerCommon4::getPropertyInt(const std::string& name) const {
  return WexCommon::ParseLeadingInt(getProperty(name));
}

void HandlerCommon4::setProperty(const std::string& name, const std::string& value) {
  response_->headers_[utils_->toLower(name)] = value;
}

void HandlerCommon4::setContent(const std::string& content) { response_->content_ = content; }

void HandlerCommon4::setCommand(const std::string& command) { response_->command_ = command; }

bool HandlerCommon4::copyProperties(const WexNetIO4::RequestBufferPtr& from,
                                    const WexNetIO4::ResponseBufferPtr& to) {
  if (!from || !to) return false;
  const WexUtils::Utils& utils = WexUtils::Utils::instance();
  // Names that differ only in case fall together, and the one visited last keeps its value.
  for (const auto& header : from->headers_) to->headers_[utils.toLower(header.first)] = header.second;
  return true;
}

uint32_t HandlerCommon4::nextSequence() {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  // The wrap value itself is still handed out: 1000000000 is returned and 1000000001 stored, then
  // the next call returns 0 and stores 1.
  const uint32_t r = g_sequence > kSequenceWrap ? 0 : g_sequence;
  g_sequence = r + 1;
  return r;
}

void HandlerCommon4::setNextSequenceForTest(uint32_t value) {
  std::lock_guard<std::mutex> lock(sequenceMutex());
  g_sequence = value;
}

}  // namespace VoApiServer
}  // namespace TorvikServer

