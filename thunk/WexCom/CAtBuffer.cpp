/*
 * Keeps a growable byte array in which length_ counts the bytes in use and capacity_ the bytes
 * available. Create adds the first reference itself, because a new object holds none. grow moves
 * the used bytes to a new array but leaves capacity_ to its callers.
 */
#include "CAtBuffer.h"

#include <cstring>

namespace TorvikServer {
namespace WexCom {

CAtBuffer* CAtBuffer::Create() {
  auto* buffer = new CAtBuffer;
  buffer->AddRef();
  return buffer;
}

void CAtBuffer::grow(std::size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (length_ > 0) std::memcpy(bigger.get(), data_.get(), length_);
  data_ = std::move(bigger);
}

void CAtBuffer::Reserve(std::size_t n) {
  if (capacity_ < n) grow(n);
  // Cutting the length keeps GetRoom, an unsigned difference, from wrapping round.
  if (n < length_) length_ = n;
  capacity_ = n;
}

void CAtBuffer::Append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  if (GetRoom() < count) {
    // With length 1000, capacity 1024 and count 1100, the shortfall of 1076 rounds up to 2048,
    // giving 3072.
    const std::size_t shortfall = length_ + count - capacity_;
    const std::size_t capacity = capacity_ + shortfall / 1024 * 1024 + (shortfall % 1024 ? 1024 : 0);
    grow(capacity);
    capacity_ = capacity;
  }
  std::memcpy(data_.get() + length_, bytes, count);
  length_ += count;
}

void CAtBuffer::AppendByte(char byte) {
  if (length_ == capacity_) {
    grow(capacity_ + 1024);
    capacity_ += 1024;
  }
  data_[length_++] = byte;
}

void CAtBuffer::Remove(std::size_t offset, std::size_t count) {
  if (offset >= length_) return;
  if (count >= length_ - offset) {
    length_ = offset;
    return;
  }
  std::memmove(data_.get() + offset, data_.get() + offset + count, length_ - offset - count);
  length_ -= count;
}

}  // namespace WexCom
}  // namespace TorvikServer
