/*
 * Counts references atomically; Release's compare-exchange loop never goes below 0, so just the
 * call that takes 1 to 0 deletes the object.
 */
#include "CAtObj.h"

namespace TorvikServer {
namespace WexCom {

int32_t CAtObj::AddRef() { return ++references_; }

int32_t CAtObj::Release() {
  int32_t current = references_.load();
  do {
    if (current == 0) return 0;
  } while (!references_.compare_exchange_weak(current, current - 1));
  if (current - 1 == 0) {
    delete this;
    return 0;
  }
  return current - 1;
}

}  // namespace WexCom
}  // namespace TorvikServer
