/*
 * Turns one whole frame into a fresh RequestBuffer and returns the state it reached. parseWithKey
 * reads the header, deciphers the text where the cipher asks for it, and gives the plain text to
 * parseText, which goes through first line, headers and body. The request's state decides which
 * step runs and how parseLine takes a line. The request, the body length and the line reader are
 * members without a lock, so a parser handles one frame at a time. Each parse replaces the request
 * object, so whoever still holds an earlier one keeps it unchanged.
 */
#include "wexnetio/ParseRequestData.h"

#include <cstdlib>
#include <cstring>

#include "wexutils/TextLines.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO {

ParseRequestData::ParseRequestData(WexUtils::Utils& utils)
    : utils_(utils), request_(std::make_shared<RequestBuffer>()) {}

RequestState ParseRequestData::parse(const char* frame, std::size_t length) {
  return parseWithKey(frame, length, nullptr);
}

// The key's address marks it as given, so even an empty one is used in place of the key from
// Utils.
RequestState ParseRequestData::parse(const char* frame, std::size_t length,
                                     const std::string& messageKey) {
  return parseWithKey(frame, length, &messageKey);
}

RequestState ParseRequestData::parseWithKey(const char* frame, std::size_t length,
                                            const std::string* messageKey) {
  // Nothing of an earlier frame may carry over, so one parser object can
  // serve a whole connection.
  request_ = std::make_shared<RequestBuffer>();
  contentLength_ = 0;
  lineReader_.clear();
  RequestBuffer& req = *request_;

  // Too short for a header: the request keeps the state it was created with, and no field is
  // filled.
  if (length < FrameHeader::kSize) return req.state_;
  const FrameHeader header = FrameHeader::read(frame);
  // The header fields are stored before the later checks, so a frame that fails further on still
  // shows its sequence and command.
  req.sequence_ = header.sequence;
  req.command_ = header.command;
  req.flag_ = header.flag;
  req.cipher_ = header.cipher;
  // A header without text also returns the initial state; it is not marked complete.
  if (length == FrameHeader::kSize) return req.state_;

  const char* text = frame + FrameHeader::kSize;
  const std::size_t textLength = length - FrameHeader::kSize;
  if (req.cipher_ == kCipherNone) {
    req.state_ = kRequestStateFirstLine;
    parseText(text, textLength, 0);
    return req.state_;
  }
  // An unknown cipher leaves the initial state, and its text is never parsed.
  if (req.cipher_ != kCipherAes256Ecb && req.cipher_ != kCipherSm4Ecb) return req.state_;

  // The key depends on the frame's header as well as on the message key. ResponseSerializer
  // derives its key through the same cipherKey call, after drawing the key bytes.
  const std::string key = messageKey ? header.cipherKey(*messageKey)
                                     : header.cipherKey(utils_.GetMsgEncryptKey());

  std::string plain;
  if (req.cipher_ == kCipherSm4Ecb) {
    utils_.SM4Decrypt(std::string(text, textLength), key, plain);
  } else {
    // The memory form keeps every deciphered byte: the string form would cut
    // the last block at its first zero byte and lose the end of a binary
    // (for example compressed) body. The zero filling after the body is
    // harmless because the body's length travels in "content-length".
    if (utils_.AES_ECB_DecryptMemory(text, static_cast<uint32_t>(textLength), key, 256, plain) < 0)
      return req.state_;
  }
  // Set only now, so a failed AES decryption above returns the initial state and not a half-parsed
  // one.
  req.state_ = kRequestStateFirstLine;
  parseText(plain.data(), plain.size(), 0);
  return req.state_;
}

// A missing header and one with an empty value look the same to the caller: both give an empty
// string.
std::string ParseRequestData::headerValue(const std::string& name) const {
  if (!request_) return std::string();
  auto it = request_->headers_.find(name);
  return it == request_->headers_.end() ? std::string() : it->second;
}

void ParseRequestData::parseText(const char* text, std::size_t length, std::size_t pos) {
  RequestBuffer& req = *request_;
  std::string line;

  if (req.state_ == kRequestStateFirstLine) {
    // Without a line to read, the state stays at the first line, which tells the caller how far
    // parsing came.
    if (!readLine(text, length, pos, line)) return;
    if (!line.empty()) {
      // Must run before the state moves on: parseLine would otherwise take the first line for a
      // header and look for a colon.
      parseLine(line);
      req.state_ = kRequestStateHeaders;
    } else if (pos < length) {
      // An empty first line with text behind it means no parameters, but headers may follow.
      req.state_ = kRequestStateHeaders;
    } else {
      req.state_ = kRequestStateComplete;
      return;
    }
  }

  if (req.state_ == kRequestStateHeaders) {
    while (readLine(text, length, pos, line)) {
      if (line.empty()) break;
      // A line with no colon, or with nothing before it, ends the parse; headers stored before it
      // stay in the request.
      if (!parseLine(line)) {
        lineReader_.clear();
        req.state_ = kRequestStateError;
        return;
      }
    }
    const std::string value = headerValue("content-length");
    // strtoll stops at the first character that is no digit: "12abc" gives 12, and "abc" gives 0,
    // which completes the request without a body.
    contentLength_ = value.empty() ? 0 : std::strtoll(value.c_str(), nullptr, 10);
    req.state_ = contentLength_ == 0 ? kRequestStateComplete : kRequestStateBody;
  }

  if (req.state_ == kRequestStateBody) {
    // A negative or oversized length is a body that does not fit.
    if (contentLength_ < 0 || static_cast<uint64_t>(contentLength_) > length - pos) {
      req.state_ = kRequestStateError;
      return;
    }
    // Bytes past the stated length are left out: with 16 bytes remaining and a length of 10,
    // content_ takes 10 and the other 6 are dropped.
    req.content_.assign(text + pos, static_cast<std::size_t>(contentLength_));
    req.state_ = kRequestStateComplete;
  }
}

bool ParseRequestData::readLine(const char* text, std::size_t length, std::size_t& pos,
                                std::string& line) {
  return lineReader_.readLine(text, length, pos, line);
}

bool ParseRequestData::parseLine(const std::string& line) {
  RequestBuffer& req = *request_;
  if (req.state_ == kRequestStateNone) req.state_ = kRequestStateFirstLine;
  if (req.state_ == kRequestStateFirstLine) {
    if (!line.empty()) parseFirstLine(line);
    return true;
  }
  if (req.state_ == kRequestStateHeaders) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    // Only the first colon splits the line, so "a:b:c" gives the name "a" and the value "b:c".
    addHeader(line.substr(0, colon), line.substr(colon + 1));
  }
  return true;
}

void ParseRequestData::parseFirstLine(const std::string& line) {
  WexUtils::splitEscapedWords(utils_, line, request_->params_);
}

void ParseRequestData::addHeader(const std::string& name, const std::string& value) {
  WexUtils::storeEscapedHeader(utils_, name, value, request_->headers_);
}

}  // namespace WexNetIO
}  // namespace TorvikServer
