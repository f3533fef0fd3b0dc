// The library's own AES block cipher (FIPS-197), table driven, for 128-, 192-
// and 256-bit keys. Deciphering uses the equivalent inverse cipher, so both
// directions run the same table-lookup round structure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace TorvikServer {
namespace WexUtils {

class Aes {
 public:
  static constexpr size_t kBlockSize = 16;

  Aes() = default;
  ~Aes();
  Aes(const Aes&) = delete;
  Aes& operator=(const Aes&) = delete;

  // keyBytes must be 16, 24 or 32; any other size returns false and leaves
  // the object without a usable schedule.
  bool setEncryptKey(const uint8_t* key, size_t keyBytes);
  bool setDecryptKey(const uint8_t* key, size_t keyBytes);

  // One 16-byte block; in and out may be the same buffer.
  void encryptBlock(const uint8_t* in, uint8_t* out) const;
  void decryptBlock(const uint8_t* in, uint8_t* out) const;

  int rounds() const { return rounds_; }

 private:
  uint32_t roundKeys_[60] = {};
  int rounds_ = 0;
};

}  // namespace WexUtils
}  // namespace TorvikServer
