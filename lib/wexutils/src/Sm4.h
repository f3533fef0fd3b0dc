// The library's own SM4 block cipher (GB/T 32907-2016): 128-bit blocks and
// keys, 32 rounds. Deciphering is the same rounds with the round keys in
// reverse order, so one block operation serves both directions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TorvikServer {
namespace WexUtils {

class Sm4 {
 public:
  static constexpr size_t kBlockSize = 16;
  static constexpr size_t kKeySize = 16;

  Sm4() = default;
  ~Sm4();
  Sm4(const Sm4&) = delete;
  Sm4& operator=(const Sm4&) = delete;

  // key points to exactly kKeySize bytes.
  void setEncryptKey(const uint8_t* key);
  void setDecryptKey(const uint8_t* key);

  // One 16-byte block in the direction the key was set for; in and out may
  // be the same buffer.
  void cryptBlock(const uint8_t* in, uint8_t* out) const;

 private:
  uint32_t roundKeys_[32] = {};
};

}  // namespace WexUtils
}  // namespace TorvikServer
