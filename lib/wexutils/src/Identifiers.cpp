/*
 * Makes uppercase random UUID texts and draws random integers from them. An integer request hashes
 * a fresh UUID text to 64 bits, seeds a generator with the low 32, and scales that generator's
 * first sample into the range asked for. The generator lives only for that one call.
 */
#include <cstdint>
#include <cstdlib>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "SubtractiveRandom.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

namespace detail {

uint64_t fnv1a64(const std::string& text) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned: a signed char of 0x80 or more would sign-extend and flip the
  // hash's upper bits too.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

namespace {
constexpr int32_t kM = 2147483647;
constexpr int32_t kSeedBase = 161803398;

// 32-bit subtraction that wraps like the generator's reference arithmetic
// instead of overflowing.
int32_t sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
}  // namespace

SubtractiveRandom::SubtractiveRandom(int32_t seed) {
  // |INT32_MIN| does not fit; the largest magnitude stands in for it.
  const int32_t magnitude = seed == INT32_MIN ? INT32_MAX : std::abs(seed);
  int32_t mj = sub32(kSeedBase, magnitude);
  state_[0] = 0;
  state_[55] = mj;
  int32_t mk = 1;
  for (int i = 1; i < 55; ++i) {
    // 21 and 55 share no factor, so the steps 21, 42, 8, 29 and so on fill each of slots 1 to 54
    // once.
    const int ii = (21 * i) % 55;
    state_[ii] = mk;
    mk = sub32(mj, mk);
    if (mk < 0) mk += kM;
    mj = state_[ii];
  }
  for (int k = 1; k < 5; ++k) {
    for (int i = 1; i < 56; ++i) {
      // The partner index stays within 1 to 55 (i = 1 pairs with 32, i = 25 with 1), so slot 0 is
      // never mixed in.
      state_[i] = sub32(state_[i], state_[1 + (i + 30) % 55]);
      if (state_[i] < 0) state_[i] += kM;
    }
  }
  first_ = 0;
  second_ = 21;
}

int32_t SubtractiveRandom::sample() {
  if (++first_ >= 56) first_ = 1;
  if (++second_ >= 56) second_ = 1;
  int32_t r = sub32(state_[first_], state_[second_]);
  if (r < 0) r += kM;
  state_[first_] = r;
  return r;
}

int32_t SubtractiveRandom::next(int32_t low, int32_t high) {
  // Taken in double because the span of two int32 values may not fit in one: the full range is
  // 4294967295.
  const double range = static_cast<double>(high) - static_cast<double>(low);
  const double scaled = static_cast<double>(sample()) * (1.0 / kM) * range;
  return static_cast<int32_t>(static_cast<int64_t>(low) + static_cast<int64_t>(scaled));
}

}  // namespace detail

namespace {
std::string newUuidText() {
  try {
    boost::uuids::random_generator gen;
    std::string text = boost::uuids::to_string(gen());
    for (char& c : text) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
  } catch (...) {
    // No entropy source: the callers take the empty text as failure.
    return std::string();
  }
}
}  // namespace

std::string Utils::randUuidToStringWithBraces() const {
  const std::string text = newUuidText();
  // Failure stays an empty text; braces around it would hide it from the caller.
  if (text.empty()) return text;
  return "{" + text + "}";
}

std::string Utils::randUuidToString() const { return newUuidText(); }

int32_t Utils::randIntValue(int32_t low, int32_t high) {
  if (high < low) return 0;
  const uint64_t hash = detail::fnv1a64(randUuidToString());
  const int32_t seed = static_cast<int32_t>(static_cast<uint32_t>(hash & 0xffffffffULL));
  detail::SubtractiveRandom gen(seed);
  return gen.next(low, high);
}

}  // namespace WexUtils
}  // namespace TorvikServer
