// A reference-counted byte buffer with a used length and a capacity, in
// which commands are written and replies received. Sizes are 64-bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "CAtObj.h"

namespace TorvikServer {
namespace WexCom {

class CAtBuffer : public CAtObj {
 public:
  // A new empty buffer holding one reference (its caller's).
  static CAtBuffer* Create();
  CAtBuffer() = default;

  char* GetData() { return data_.get(); }
  const char* GetData() const { return data_.get(); }
  std::size_t GetLength() const { return length_; }
  std::size_t GetCapacity() const { return capacity_; }
  std::size_t GetRoom() const { return capacity_ - length_; }

  // The capacity becomes n (an array of n bytes when it grows); a length
  // above n is cut to n.
  void Reserve(std::size_t n);
  // For a caller that wrote into GetData() itself.
  void SetLength(std::size_t n) { length_ = n; }
  void AddLength(std::size_t n) { length_ += n; }
  // Grows by whole KiB when the room is short.
  void Append(const void* bytes, std::size_t count);
  void AppendByte(char byte);
  void Remove(std::size_t offset, std::size_t count);

 private:
  void grow(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t length_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace WexCom
}  // namespace TorvikServer
