/*
 * Manages one block of bytes through a read and a write index. Both writing calls go through
 * ensureWritable first and then advance the write index, while retrieve advances the read index.
 */
#include "CWexBuffer.h"

#include <cstring>

namespace TorvikServer {
namespace VoFileServer {

CWexBuffer::CWexBuffer(std::size_t initialSize) : storage_(kPrepend + initialSize) {}

bool CWexBuffer::ensureWritable(std::size_t n) {
  if (writable() >= n) return true;
  // Consumed bytes count as room, less the reserved front: with readIndex_ 104 and nothing free at
  // the end, 100 bytes fit after the move.
  if (writable() + readIndex_ - kPrepend >= n) {
    const uint32_t unread = readable();
    std::memmove(storage_.data() + kPrepend, storage_.data() + readIndex_, unread);
    readIndex_ = kPrepend;
    writeIndex_ = kPrepend + unread;
  } else {
    storage_.resize(writeIndex_ + n);
  }
  return writable() >= n;
}

void CWexBuffer::append(const void* data, std::size_t n) {
  ensureWritable(n);
  if (n > 0) std::memcpy(storage_.data() + writeIndex_, data, n);
  writeIndex_ += static_cast<uint32_t>(n);
}

char* CWexBuffer::beginWrite(std::size_t n) {
  ensureWritable(n);
  // Taken after ensureWritable, which may reallocate; a later growth makes this pointer invalid.
  char* at = storage_.data() + writeIndex_;
  writeIndex_ += static_cast<uint32_t>(n);
  return at;
}

void CWexBuffer::retrieve(std::size_t n) {
  if (n >= readable()) {
    retrieveAll();
    return;
  }
  readIndex_ += static_cast<uint32_t>(n);
}

void CWexBuffer::retrieveAll() {
  readIndex_ = kPrepend;
  writeIndex_ = kPrepend;
}

}  // namespace VoFileServer
}  // namespace TorvikServer
