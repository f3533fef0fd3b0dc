#include "common/CrashReport.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>

// Everything below that runs in the handler uses only async-signal-safe
// calls (open, read, write, close, clock_gettime, sigaction, raise) and
// static buffers; the stack walk uses the unwinder, which the install step
// loads beforehand so that the handler never waits on the loader.

namespace TorvikServer {
namespace WexCommon {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr std::size_t kAltStackSize = 256 * 1024;
constexpr std::size_t kMaxFrames = 128;

struct sigaction g_previous[kSignalCount];
bool g_installed = false;
char g_reportPath[4096];
std::atomic<int> g_reporting{0};
int g_reportFd = -1;
char g_maps[512 * 1024];
std::size_t g_mapsSize = 0;

// ---- formatting into a fixed buffer ------------------------------------------

struct Out {
  char buf[1024];
  std::size_t n = 0;
  void put(char c) {
    if (n < sizeof buf) buf[n++] = c;
  }
  void puts(const char* s) {
    while (s && *s) put(*s++);
  }
  void hex(uint64_t v, int width) {
    char digits[16];
    int count = 0;
    do {
      digits[count++] = "0123456789ABCDEF"[v & 0xF];
      v >>= 4;
    } while (v && count < 16);
    for (int i = count; i < width; ++i) put('0');
    while (count) put(digits[--count]);
  }
  void dec(int64_t v) {
    char digits[24];
    int count = 0;
    uint64_t u = v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
    if (v < 0) put('-');
    do {
      digits[count++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u);
    while (count) put(digits[--count]);
  }
};

void writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

// ---- modules from /proc/self/maps ------------------------------------------------

void loadMaps() {
  g_mapsSize = 0;
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  for (;;) {
    if (g_mapsSize >= sizeof g_maps - 1) break;
    const ssize_t r = ::read(fd, g_maps + g_mapsSize, sizeof g_maps - 1 - g_mapsSize);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    g_mapsSize += static_cast<std::size_t>(r);
  }
  ::close(fd);
  g_maps[g_mapsSize] = '\0';
}

uint64_t parseHex(const char*& p) {
  uint64_t v = 0;
  for (;;) {
    const char c = *p;
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return v;
    v = v * 16 + static_cast<uint64_t>(d);
    ++p;
  }
}

struct Logical {
  uint32_t section = 0;
  uint32_t offset = 0;
  char module[1024] = {0};
};

// The module that holds an address, and the address as the 1-based number of
// the module's mapping (its loaded segment) and the offset within it: the
// counterpart of a Windows section and offset.
void logicalAddress(uint64_t address, Logical& out) {
  out.section = 0;
  out.offset = 0;
  out.module[0] = '\0';
  const char* line = g_maps;
  const char* end = g_maps + g_mapsSize;
  char currentPath[1024] = {0};
  uint32_t index = 0;
  while (line < end) {
    const char* eol = line;
    while (eol < end && *eol != '\n') ++eol;
    const char* p = line;
    const uint64_t start = parseHex(p);
    if (*p == '-') ++p;
    const uint64_t stop = parseHex(p);
    // The path is the sixth field; anonymous mappings have none.
    const char* path = p;
    for (int field = 0; field < 4 && path < eol; ++field) {
      while (path < eol && *path == ' ') ++path;
      while (path < eol && *path != ' ') ++path;
    }
    while (path < eol && *path == ' ') ++path;
    const std::size_t pathLen = static_cast<std::size_t>(eol - path);
    char thisPath[1024];
    const std::size_t copy = pathLen < sizeof thisPath - 1 ? pathLen : sizeof thisPath - 1;
    std::memcpy(thisPath, path, copy);
    thisPath[copy] = '\0';
    if (std::strcmp(thisPath, currentPath) != 0) {
      std::memcpy(currentPath, thisPath, copy + 1);
      index = 0;
    }
    ++index;
    if (address >= start && address < stop) {
      if (thisPath[0] == '/') {
        std::memcpy(out.module, thisPath, copy + 1);
        out.section = index;
        out.offset = static_cast<uint32_t>(address - start);
      }
      return;
    }
    line = eol + 1;
  }
}

// ---- the report ---------------------------------------------------------------------

void writeReportLine(const char* format, ...) {
  if (g_reportFd < 0) return;
  Out o;
  va_list args;
  va_start(args, format);
  // The conversions the report uses: %08X %02X %04X %016X (64-bit), %s, %d.
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      o.put(*f);
      continue;
    }
    ++f;
    int width = 0;
    while (*f >= '0' && *f <= '9') width = width * 10 + (*f++ - '0');
    if (*f == 'X') {
      if (width == 16) o.hex(va_arg(args, uint64_t), 16);
      else o.hex(va_arg(args, unsigned), width);
    } else if (*f == 's') {
      o.puts(va_arg(args, const char*));
    } else if (*f == 'd') {
      o.dec(va_arg(args, int));
    } else if (*f == '%') {
      o.put('%');
    } else if (!*f) {
      break;
    }
  }
  va_end(args);
  writeAll(g_reportFd, o.buf, o.n);
}

struct Code {
  uint32_t code;
  const char* name;
};

constexpr Code kNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
    // Outside the table of named codes: the system's own text.
    {0x40000015, "FATAL_APP_EXIT"},
};

const char* codeName(uint32_t code) {
  for (const auto& c : kNames)
    if (c.code == code) return c.name;
  return "";
}

// The Windows exception code that stands for a signal.
uint32_t exceptionCode(int sig, const siginfo_t* info, uint64_t sp) {
  const int c = info ? info->si_code : 0;
  switch (sig) {
    case SIGSEGV: {
      // A fault just below the stack pointer is the stack running out.
      const uint64_t addr = info ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
      if (addr != 0 && addr + 65536 >= sp && addr < sp + 4096) return 0xC00000FD;
      return 0xC0000005;
    }
    case SIGBUS:
      return c == BUS_ADRALN ? 0x80000002 : 0xC0000006;
    case SIGILL:
      return c == ILL_PRVOPC || c == ILL_PRVREG ? 0xC0000096 : 0xC000001D;
    case SIGFPE:
      switch (c) {
        case FPE_INTDIV: return 0xC0000094;
        case FPE_INTOVF: return 0xC0000095;
        case FPE_FLTDIV: return 0xC000008E;
        case FPE_FLTOVF: return 0xC0000091;
        case FPE_FLTUND: return 0xC0000093;
        case FPE_FLTRES: return 0xC000008F;
        case FPE_FLTSUB: return 0xC000008C;
        default: return 0xC0000090;
      }
    default:
      return 0x40000015;
  }
}

struct Frames {
  uint64_t pc[kMaxFrames];
  uint64_t frame[kMaxFrames];
  std::size_t count = 0;
};

_Unwind_Reason_Code collectFrame(struct _Unwind_Context* ctx, void* arg) {
  Frames* f = static_cast<Frames*>(arg);
  if (f->count >= kMaxFrames) return _URC_END_OF_STACK;
  if (_Unwind_GetIP(ctx) == 0) return _URC_END_OF_STACK;
  f->pc[f->count] = _Unwind_GetIP(ctx);
  f->frame[f->count] = _Unwind_GetCFA(ctx);
  ++f->count;
  return _URC_NO_REASON;
}

void writeFrame(uint64_t pc, uint64_t frame) {
  Logical l;
  logicalAddress(pc, l);
  writeReportLine("%016X \t %016X  %04X:%08X \t %s\n", pc, frame, l.section, l.offset, l.module);
}

void writeReport(int sig, siginfo_t* info, void* context) {
  uint64_t pc = 0, sp = 0, fp = 0;
#if defined(__x86_64__)
  if (context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    pc = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    sp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
    fp = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
  }
#elif defined(__aarch64__)
  if (context) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    pc = uc->uc_mcontext.pc;
    sp = uc->uc_mcontext.sp;
    fp = uc->uc_mcontext.regs[29];
  }
#endif
  loadMaps();
  const uint32_t code = exceptionCode(sig, info, sp);
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);

  writeReportLine("//=====================================================\n");
  writeReportLine("Exception code: %08X %s Time: %d \n", code, codeName(code),
                  static_cast<int>(static_cast<int32_t>(now.tv_sec & 0xFFFFFFFF)));
  Logical fault;
  logicalAddress(pc, fault);
  writeReportLine("Fault address:  %016X %02X:%08X %s\n", pc, fault.section, fault.offset,
                  fault.module);
  writeReportLine("\nCall stack:\n");
  writeReportLine("Address \t\t\t Frame   \t\t  Logical addr  \t Module\n");

  // The first frame comes from the interrupted context; the walk then runs
  // from this handler outwards, and the frames up to the signal's own are
  // the handler's, not the program's.
  writeFrame(pc, fp);
  static Frames frames;
  frames.count = 0;
  _Unwind_Backtrace(collectFrame, &frames);
  std::size_t first = 0;
  for (std::size_t i = 0; i < frames.count; ++i) {
    if (frames.pc[i] == pc) {
      first = i;
      break;
    }
  }
  for (std::size_t i = first; i < frames.count; ++i) writeFrame(frames.pc[i], frames.frame[i]);

  // Symbol names where the loader has them. The lookup is the one step that
  // is not strictly signal-safe, so it comes after the report proper is on
  // the disk.
  writeReportLine("\nSymbols:\n");
  for (std::size_t i = first; i < frames.count; ++i) {
    Dl_info dl;
    if (::dladdr(reinterpret_cast<void*>(frames.pc[i]), &dl) && dl.dli_sname) {
      const uint64_t off = frames.pc[i] - reinterpret_cast<uint64_t>(dl.dli_saddr);
      writeReportLine("%016X %s+0x%X\n", frames.pc[i], dl.dli_sname, static_cast<unsigned>(off));
    }
  }
  writeReportLine("\n");
}

int signalIndex(int sig) {
  for (int i = 0; i < kSignalCount; ++i)
    if (kSignals[i] == sig) return i;
  return -1;
}

void computeReportPath() {
  char exe[sizeof g_reportPath - 8];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    g_reportPath[0] = '\0';
    return;
  }
  exe[n] = '\0';
  std::size_t len = static_cast<std::size_t>(n);
  char* slash = std::strrchr(exe, '/');
  char* dot = std::strrchr(exe, '.');
  if (dot && (!slash || dot > slash) && std::strlen(dot + 1) >= 3) {
    // prog.exe -> prog.RPT, as on the original platform.
    std::memcpy(dot + 1, "RPT", 4);
    len = static_cast<std::size_t>(dot + 4 - exe);
  } else {
    std::memcpy(exe + len, ".RPT", 5);
    len += 4;
  }
  std::memcpy(g_reportPath, exe, len + 1);
}

struct AutoInstall {
  AutoInstall() { crashReportInstall(); }
};
AutoInstall g_autoInstall;

}  // namespace

void crashReportFilter(int sig, siginfo_t* info, void* context) {
  const int saved = errno;
  // One report per process: a second failing thread, or a fault inside the
  // writer, goes straight to the previous handler.
  if (g_reporting.exchange(1) == 0 && g_reportPath[0]) {
    g_reportFd = ::open(g_reportPath, O_WRONLY | O_CREAT | O_APPEND | O_SYNC | O_CLOEXEC, 0644);
    if (g_reportFd >= 0) {
      writeReport(sig, info, context);
      ::close(g_reportFd);
      g_reportFd = -1;
    }
  }
  const int i = signalIndex(sig);
  if (i >= 0) {
    const struct sigaction& prev = g_previous[i];
    if (prev.sa_flags & SA_SIGINFO) {
      if (prev.sa_sigaction) prev.sa_sigaction(sig, info, context);
    } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
      prev.sa_handler(sig);
    }
  }
  // Then the default action ends the process: the signal is blocked while
  // this handler runs, so it is delivered again as soon as the handler returns
  // (and a fault re-executes its instruction).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
  errno = saved;
}

bool crashReportThreadStack() {
  thread_local bool done = false;
  if (done) return true;
  void* mem = ::mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
  if (mem == MAP_FAILED) return false;
  stack_t st {};
  st.ss_sp = mem;
  st.ss_size = kAltStackSize;
  st.ss_flags = 0;
  if (::sigaltstack(&st, nullptr) != 0) {
    ::munmap(mem, kAltStackSize);
    return false;
  }
  done = true;
  return true;
}

void crashReportInstall() {
  if (g_installed) return;
  g_installed = true;
  computeReportPath();
  crashReportThreadStack();
  // Load the unwinder and the loader's symbol tables now, not in the handler.
  Frames warm;
  _Unwind_Backtrace(collectFrame, &warm);
  Dl_info dl;
  ::dladdr(reinterpret_cast<void*>(&crashReportInstall), &dl);

  struct sigaction sa {};
  sa.sa_sigaction = crashReportFilter;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &sa, &g_previous[i]);
  std::atexit(crashReportUninstall);
}

void crashReportUninstall() {
  if (!g_installed) return;
  for (int i = 0; i < kSignalCount; ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
  g_installed = false;
}

const char* crashReportPath() { return g_reportPath; }

}  // namespace WexCommon
}  // namespace TorvikServer
