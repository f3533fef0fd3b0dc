#include "process/ChildReaper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace wextest {

namespace {

// One record a child: its pid, enrolled (+) or reaped (-).
struct Record {
  int32_t op;
  int32_t pid;
};

constexpr int kMaxChildren = 4096;

std::mutex gMutex;
pid_t gOwner = -1;      // the process the reaper watches
pid_t gReaper = -1;
std::atomic<int> gFd{-1};  // the test's end of the reaper's socket

// ---- the reaper (async-signal-safe calls only: it is forked from a test
// that may run threads) ----

void nap(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

long nowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

// Gone, or a zombie waiting for whoever adopted it.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[64];
  int n = 0;
  const char prefix[] = "/proc/";
  for (const char* c = prefix; *c; ++c) path[n++] = *c;
  char digits[16];
  int d = 0;
  for (long v = pid; v > 0 && d < 15; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) path[n++] = digits[--d];
  const char suffix[] = "/stat";
  for (const char* c = suffix; *c; ++c) path[n++] = *c;
  path[n] = '\0';
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char stat[512];
  const ssize_t got = ::read(fd, stat, sizeof stat);
  ::close(fd);
  // The state follows the last ')' of "pid (name) S ...".
  for (ssize_t i = got - 1; i >= 0; --i)
    if (stat[i] == ')') return i + 2 < got && stat[i + 2] == 'Z';
  return false;
}

[[noreturn]] void reaperMain(int fd, long graceMs) {
  ::setpgid(0, 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
  // No descriptor of the test lives on here: ctest waits for the test's
  // output to close, and listeners must close with the test.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
  }
  if (fd != 3) {
    ::dup2(fd, 3);
    fd = 3;
  }
  ::close_range(4, ~0U, 0);

  static pid_t children[kMaxChildren];
  int count = 0;
  Record r{};
  for (;;) {
    const ssize_t got = ::read(fd, &r, sizeof r);
    if (got < 0 && errno == EINTR) continue;
    if (got != static_cast<ssize_t>(sizeof r)) break;  // the test is gone
    if (r.op == '+' && count < kMaxChildren) {
      children[count++] = r.pid;
    } else if (r.op == '-') {
      for (int i = 0; i < count; ++i)
        if (children[i] == r.pid) children[i--] = children[--count];
    }
  }
  for (int i = 0; i < count; ++i) ::kill(children[i], SIGTERM);
  const long end = nowMs() + graceMs;
  for (;;) {
    bool left = false;
    for (int i = 0; i < count; ++i) left = left || !gone(children[i]);
    if (!left || nowMs() >= end) break;
    nap(20);
  }
  for (int i = 0; i < count; ++i)
    if (!gone(children[i])) ::kill(children[i], SIGKILL);
  ::_exit(0);
}

void tell(int op, pid_t pid) {
  const int fd = gFd.load();
  if (fd < 0) return;
  const Record r{op, static_cast<int32_t>(pid)};
  while (::send(fd, &r, sizeof r, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

}  // namespace

void ChildReaper::prepare() {
  std::lock_guard<std::mutex> lock(gMutex);
  // A test process forked from another (without exec) watches its own end.
  if (gOwner == ::getpid()) return;
  const int old = gFd.exchange(-1);
  if (old >= 0) ::close(old);
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    throw std::runtime_error("ChildReaper: socketpair failed");
  const long graceMs = static_cast<long>(kChildEndGrace.count());
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    throw std::runtime_error("ChildReaper: fork failed");
  }
  if (pid == 0) reaperMain(ends[0], graceMs);
  ::close(ends[0]);
  gFd = ends[1];
  gReaper = pid;
  gOwner = ::getpid();
}

void ChildReaper::enrolInChild(pid_t testPid) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != testPid) ::_exit(125);
  tell('+', ::getpid());
}

void ChildReaper::reaped(pid_t pid) { tell('-', pid); }

pid_t ChildReaper::reaperPid() {
  std::lock_guard<std::mutex> lock(gMutex);
  return gOwner == ::getpid() ? gReaper : -1;
}

namespace {

enum class Reap { kReaped, kRunning, kNotAChild };

Reap tryReap(pid_t pid, bool block, int* status) {
  int s = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &s, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid) {
    if (status) *status = s;
    ChildReaper::reaped(pid);
    return Reap::kReaped;
  }
  return r == 0 ? Reap::kRunning : Reap::kNotAChild;
}

// Until the process ended (reaped when it is the test's child; another
// one is gone once it is gone or a zombie) or the deadline passed; true
// when it ended.
bool waitEnded(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    const Reap r = tryReap(pid, false, status);
    if (r == Reap::kReaped || (r == Reap::kNotAChild && gone(pid))) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool reapChild(pid_t pid, bool block, int* status) { return tryReap(pid, block, status) == Reap::kReaped; }

bool processRuns(pid_t pid) { return pid > 0 && !gone(pid); }

bool endProcess(pid_t pid, std::chrono::milliseconds grace, int* status) {
  if (pid <= 0) return true;
  ::kill(pid, SIGTERM);
  if (waitEnded(pid, std::chrono::steady_clock::now() + grace, status)) return true;
  killProcess(pid, status);
  return false;
}

void killProcess(pid_t pid, int* status) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  if (tryReap(pid, true, status) == Reap::kReaped) return;
  waitEnded(pid, std::chrono::steady_clock::time_point::max(), status);
}

}  // namespace wextest
