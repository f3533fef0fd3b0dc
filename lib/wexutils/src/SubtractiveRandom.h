// The pieces of Utils::randIntValue, apart so their values can be checked
// against known sequences.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexUtils {
namespace detail {

// 64-bit FNV-1a over the bytes of the text.
uint64_t fnv1a64(const std::string& text);

// Knuth's subtractive generator seeded with the given value; one instance
// serves one call, there is no shared random state.
class SubtractiveRandom {
 public:
  explicit SubtractiveRandom(int32_t seed);
  // The next value in [0, 2147483647).
  int32_t sample();
  // low + trunc(sample / M * (high - low)) for low <= high.
  int32_t next(int32_t low, int32_t high);

 private:
  int32_t state_[56];
  int first_ = 0;
  int second_ = 21;
};

}  // namespace detail
}  // namespace WexUtils
}  // namespace TorvikServer
