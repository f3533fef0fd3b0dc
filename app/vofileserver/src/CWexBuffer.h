// A byte buffer with a small reserved front: data is appended at the write
// index and consumed at the read index; room is made by moving the unread
// bytes down before the storage grows, so a buffer reused for a whole
// transfer does not reallocate for every frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace TorvikServer {
namespace VoFileServer {

class CWexBuffer {
 public:
  static constexpr uint32_t kPrepend = 4;
  static constexpr std::size_t kInitialSize = 128;

  explicit CWexBuffer(std::size_t initialSize = kInitialSize);

  uint32_t readable() const { return writeIndex_ - readIndex_; }
  const char* peek() const { return storage_.data() + readIndex_; }
  // Makes n bytes writable after the write index: moves the unread bytes to
  // the front when the space already consumed makes enough room, else grows
  // the storage to exactly write index + n. True when n bytes now follow.
  bool ensureWritable(std::size_t n);
  void append(const void* data, std::size_t n);
  // n writable bytes at the write index, counted as written at once (the
  // caller fills them).
  char* beginWrite(std::size_t n);
  // Drops n unread bytes; all of them when n is the readable count or more.
  void retrieve(std::size_t n);
  void retrieveAll();

  std::size_t capacity() const { return storage_.size(); }
  uint32_t readIndex() const { return readIndex_; }
  uint32_t writeIndex() const { return writeIndex_; }

 private:
  std::size_t writable() const { return storage_.size() - writeIndex_; }

  std::vector<char> storage_;
  uint32_t readIndex_ = kPrepend;
  uint32_t writeIndex_ = kPrepend;
};

}  // namespace VoFileServer
}  // namespace TorvikServer
