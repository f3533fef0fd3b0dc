#include <malloc.h>

#include <cstring>
#include <exception>
#include <iostream>
#include <locale>

#include <boost/filesystem/path.hpp>
#include <boost/locale/generator.hpp>

#include "common/VoService.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

// The password of P: also stands in the process's own argument memory, which
// anyone may read through /proc/<pid>/cmdline while an install runs.
void scrubPasswordArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* a = argv[i];
    if (!a || (a[0] != '-' && a[0] != '/')) continue;
    if ((a[1] == 'P' || a[1] == 'p') && a[2] == ':' && a[3] != '\0')
      std::memset(a + 3, 0, std::strlen(a + 3));
  }
}

// Buffers of this size or more get pages of their own, given back to the
// system when freed. Without a fixed threshold the allocator raises it
// after each large free, and every thread's arena then keeps the large
// buffers it once held: a client sending messages of megabytes would grow
// the process by megabytes per thread whatever the servers hold. Smaller
// buffers, the hot path's, are served by the arenas as before.
constexpr int kOwnPagesThreshold = 512 * 1024;

}  // namespace

void setProcessLocale() {
  std::locale base;
  try {
    boost::locale::generator generator;
    base = generator("");
  } catch (const std::exception&) {
    base = std::locale::classic();
  }
  // Numbers without digit grouping, whatever the environment's locale says.
  const std::locale global(base, std::locale::classic(), std::locale::numeric);
  std::locale::global(global);
  boost::filesystem::path::imbue(global);
}

int runServiceProgram(const std::function<std::unique_ptr<CNTService>()>& makeService, int argc,
                      char** argv) {
  uint32_t code = 0;
  mallopt(M_MMAP_THRESHOLD, kOwnPagesThreshold);
  try {
    setProcessLocale();
    CNTServiceCommandLineInfo info;
    std::unique_ptr<CNTService> service = makeService();
    service->allowNameOverride_ = 1;
    service->allowDisplayNameOverride_ = 1;
    service->allowDescriptionOverride_ = 1;
    service->allowExtraCommandLine_ = 1;
    service->SetArguments(std::vector<std::string>(argv, argv + argc));
    scrubPasswordArguments(argc, argv);
    service->ParseCommandLine(info);
    code = service->ProcessShellCommand(info);
  } catch (const std::exception& e) {
    std::cout << e.what() << std::endl;
    code = WexService::kErrorInvalidFunction;
  } catch (...) {
    std::cout << "..." << std::endl;
    code = WexService::kErrorInvalidFunction;
  }
  return WexService::exitStatusFor(code);
}

}  // namespace WexCommon
}  // namespace TorvikServer
