/*
 * Throws for a message id that equals an environment variable's value, once per process, so a
 * retry passes.
 */
#include "common/ClaimRelease.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>

namespace TorvikServer {
namespace WexCommon {

void ThrowAtTestSeam(const std::string& msgId) {
  // Read once, at the first call; later environment changes have no effect.
  static const char* const named = std::getenv("WEX_TEST_THROW_BEFORE_SUBMIT");
  if (!named || msgId != named) return;
  static std::mutex mutex;
  static std::set<std::string> thrown;
  std::lock_guard<std::mutex> hold(mutex);
  if (thrown.insert(msgId).second) throw std::runtime_error("the test seam before the storing stage");
}

}  // namespace WexCommon
}  // namespace TorvikServer
