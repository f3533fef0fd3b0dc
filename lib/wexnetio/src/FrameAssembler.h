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
  // frame, first one first. Returns false at a length of 0 or above the
  // limit; the stream cannot be resynchronised, so everything buffered is
  // dropped and the caller ends the connection.
  template <typename OnFrame>
  bool feed(const char* data, std::size_t size, OnFrame&& onFrame) {
    if (buffer_.empty()) {
      // Common case: whole frames straight from the read buffer, and only a
      // trailing partial frame is copied.
      std::size_t used = 0;
      if (!cut(data, size, used, onFrame)) return false;
      buffer_.assign(data + used, data + size);
      return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    std::size_t used = 0;
    if (!cut(buffer_.data(), buffer_.size(), used, onFrame)) return false;
    // Consumed frames go by moving what remains to the front.
    if (used == buffer_.size()) {
      buffer_.clear();
    } else if (used > 0) {
      std::memmove(buffer_.data(), buffer_.data() + used, buffer_.size() - used);
      buffer_.resize(buffer_.size() - used);
    }
    return true;
  }

  std::size_t buffered() const { return buffer_.size(); }

 private:
  template <typename OnFrame>
  bool cut(const char* data, std::size_t size, std::size_t& used, OnFrame& onFrame) {
    while (size - used >= 4) {
      const uint32_t length = FrameHeader::peekLength(data + used);
      if (length == 0 || length > FrameHeader::kMaxLength) {
        buffer_.clear();
        buffer_.shrink_to_fit();
        return false;
      }
      if (size - used < length) break;
      onFrame(data + used, static_cast<std::size_t>(length));
      used += length;
    }
    return true;
  }

  std::vector<char> buffer_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
