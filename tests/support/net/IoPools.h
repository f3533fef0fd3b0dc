// Runs the utilities' thread pools (Utils::run) on a background thread for
// the rest of the test program, as a server's start-up does; every test that
// opens a listener, a link or a UDP endpoint needs them running.
#pragma once

#include <cstdint>

namespace wextest {

// Idempotent. The thread count applies to the first call only (it sizes the
// pools). The pools are stopped and joined at program exit.
void startIoPools(uint64_t threads = 4);

}  // namespace wextest
