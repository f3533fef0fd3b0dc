// Cuts a TCP byte stream into frames by their 4-byte big-endian length.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace WexNetIO {

class FrameAssembler {
 public:
  // Adds received bytes and calls onFrame(pointer, length) for every whole
  // frame, first one first. Returns false at a length of 0 or above
  // maxLength (badLength: that length); the stream cannot be
  // resynchronised, so everything buffered is dropped and the caller ends
  // the connection.
  template <typename OnFrame>
  bool feed(const char* data, std::size_t size, OnFrame&& onFrame,
            uint32_t maxLength, uint32_t& badLength) {
    if (buffer_.empty()) {
      // Common case: whole frames straight from the read buffer, and only a
      // trailing partial frame is copied.
      std::size_t used = 0;
      if (!cut(data, size, used, onFrame, maxLength, badLength)) return false;
      buffer_.assign(data + used, data + size);
      holdWhole();
      return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    std::size_t used = 0;
    if (!cut(buffer_.data(), buffer_.size(), used, onFrame, maxLength, badLength)) return false;
    // Consumed frames go by moving what remains to the front.
    if (used == buffer_.size()) {
      clear();
    } else if (used > 0) {
      std::memmove(buffer_.data(), buffer_.data() + used, buffer_.size() - used);
      buffer_.resize(buffer_.size() - used);
      holdWhole();
    }
    return true;
  }

  template <typename OnFrame>
  bool feed(const char* data, std::size_t size, OnFrame&& onFrame) {
    uint32_t ignored = 0;
    return feed(data, size, onFrame, FrameHeader::kMaxLength, ignored);
  }

  std::size_t buffered() const { return buffer_.size(); }
  // The announced length of the partial frame held (0: none, or its
  // length not in yet).
  uint32_t partialLength() const {
    return buffer_.size() >= 4 ? FrameHeader::peekLength(buffer_.data()) : 0;
  }
  std::size_t capacity() const { return buffer_.capacity(); }

  // Empties the buffer. A large one is given back: a connection that once
  // received a large frame would otherwise hold its size for good.
  void clear() {
    if (buffer_.capacity() > kKeptCapacity) {
      std::vector<char>().swap(buffer_);
    } else {
      buffer_.clear();
    }
  }

  // What an empty buffer may keep for the next partial frame.
  static constexpr std::size_t kKeptCapacity = 64 * 1024;

 private:
  template <typename OnFrame>
  bool cut(const char* data, std::size_t size, std::size_t& used, OnFrame& onFrame,
           uint32_t maxLength, uint32_t& badLength) {
    while (size - used >= 4) {
      const uint32_t length = FrameHeader::peekLength(data + used);
      if (length == 0 || length > maxLength || length > FrameHeader::kMaxLength) {
        badLength = length;
        std::vector<char>().swap(buffer_);
        return false;
      }
      if (size - used < length) break;
      onFrame(data + used, static_cast<std::size_t>(length));
      used += length;
    }
    return true;
  }

  // A partial frame whose length is known gets room for exactly that, not
  // twice what it grew to.
  void holdWhole() {
    const uint32_t length = partialLength();
    if (length > buffer_.capacity()) buffer_.reserve(length);
  }

  std::vector<char> buffer_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
