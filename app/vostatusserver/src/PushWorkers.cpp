/*
 * Builds the shared pool on first use, thread-safe as a local static.
 */
#include "PushWorkers.h"

namespace TorvikServer {
namespace VOStatusServer {

PushWorkers& PushWorkers::instance() {
  static PushWorkers workers;
  return workers;
}

}  // namespace VOStatusServer
}  // namespace TorvikServer
