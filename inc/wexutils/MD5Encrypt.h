// The library's own MD5 (RFC 1321), for the identifiers and signatures the
// servers build. Digests are given as 32 lower-case hexadecimal digits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexUtils {

class CMD5Encrypt {
 public:
  CMD5Encrypt();
  virtual ~CMD5Encrypt();

  // Digest of one memory block; any running digest is discarded first.
  std::string Encrypt(const void* data, size_t length);

  // Streaming form: Update any number of times, then Final. Final leaves the
  // object ready for a new message.
  void Update(const void* data, size_t length);
  std::string Final();

  // Runs the compression function over one 64-byte block.
  void Transform(const uint8_t block[64]);

 private:
  void reset();

  uint32_t state_[4];
  uint32_t count_[2];  // message length in bits: low half, high half
  uint8_t buffer_[64];
};

}  // namespace WexUtils
}  // namespace TorvikServer
