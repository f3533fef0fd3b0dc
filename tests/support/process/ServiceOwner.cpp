// Linked into every test program: before main, and so before any thread,
// the test process names itself in its environment as the owner of the
// services it starts. The service layer ties each service started under
// that name, by the test or by a child of it (a watchdog, a kit's -start,
// the run script), to this process, so no service outlives a test, however
// the test ends.
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

[[maybe_unused]] const bool named =
    ::setenv("WEX_TEST_SERVICE_OWNER", std::to_string(::getpid()).c_str(), 1) == 0;

}  // namespace
