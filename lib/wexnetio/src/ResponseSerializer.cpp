#include "wexnetio/ResponseSerializer.h"

#include <random>

#include "wexutils/TextLines.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

namespace {

// A key byte, 0 to 254 like Utils::randIntValue(0, 255). The bytes travel in
// the clear and only have to differ from frame to frame; randIntValue makes a
// GUID per call (about a microsecond, most of the cost of writing a frame),
// so every thread keeps a generator of its own instead.
uint8_t drawKeyByte() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return static_cast<uint8_t>(std::uniform_int_distribution<int>(0, 254)(generator));
}

}  // namespace

ResponseSerializer::ResponseSerializer(WexUtils::Utils& utils) : utils_(utils) {}

std::string ResponseSerializer::serialize(const ResponseBufferPtr& response) {
  return serialize(*response, nullptr);
}

std::string ResponseSerializer::serialize(const ResponseBufferPtr& response,
                                          const std::string& messageKey) {
  return serialize(*response, &messageKey);
}

std::string ResponseSerializer::serialize(const ResponseBuffer& response,
                                          const std::string* messageKey) {
  // The frame is built in one string, header room first, so a connection
  // issues one write per frame and a plain frame is never copied again.
  std::size_t estimate = FrameHeader::kSize + 2 + response.content_.size();
  for (const auto& p : response.params_) estimate += p.size() + 1;
  for (const auto& h : response.headers_) estimate += h.first.size() + h.second.size() + 2;
  std::string frame;
  frame.reserve(estimate + estimate / 16);
  frame.resize(FrameHeader::kSize);
  writeParamLine(response, frame);
  writeHeaders(response, frame);
  frame += response.content_;

  FrameHeader header;
  header.sequence = response.sequence_;
  header.keyBytes[0] = drawKeyByte();
  header.keyBytes[1] = drawKeyByte();
  header.command = response.command_;
  header.flag = response.flag_;
  header.cipher = response.cipher_;

  if (response.cipher_ == kCipherAes256Ecb || response.cipher_ == kCipherSm4Ecb) {
    const std::string key = messageKey ? header.cipherKey(*messageKey)
                                       : header.cipherKey(utils_.GetMsgEncryptKey());
    std::string cipherText;
    if (response.cipher_ == kCipherSm4Ecb) {
      utils_.SM4Encrypt(frame.substr(FrameHeader::kSize), key, cipherText);
    } else {
      utils_.AES_ECB_EncryptMemory(frame.data() + FrameHeader::kSize,
                                   static_cast<uint32_t>(frame.size() - FrameHeader::kSize), key,
                                   256, cipherText);
    }
    frame.resize(FrameHeader::kSize);
    frame += cipherText;
  }

  header.length = static_cast<uint32_t>(frame.size());
  header.write(&frame[0]);
  return frame;
}

void ResponseSerializer::writeParamLine(const ResponseBuffer& response, std::string& text) {
  bool first = true;
  for (const auto& param : response.params_) {
    if (!first) text.push_back(' ');
    first = false;
    text += utils_.encodeURL(param);
  }
  text.push_back('\n');
}

void ResponseSerializer::writeHeaders(const ResponseBuffer& response, std::string& text) {
  WexUtils::appendHeaderBlock(utils_, response.headers_, text);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
