/*
 * Keeps the time-outs and the progress sink in one mutex-guarded State. Readers get copies, so a
 * later change does not reach a value already fetched.
 */
#include "WexComSettings.h"

#include <cstdlib>
#include <mutex>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

namespace {

struct State {
  std::mutex mutex;
  Timeouts timeouts;
  WexComProgressSink sink = nullptr;
  void* context = nullptr;
};

// Built on first use, so the initializer that runs loadEnvironment() at load finds it ready
// whatever the order of static objects.
State& state() {
  static State s;
  return s;
}

// A whole non-negative decimal number; false for anything else.
bool environmentNumber(const char* name, int64_t& value) {
  const char* text = std::getenv(name);
  if (!text || !*text) return false;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // "1500" is taken; "15s" stops at the s and "-1" is negative, so both leave value as it was.
  if (*end != '\0' || v < 0) return false;
  value = v;
  return true;
}

}  // namespace

Timeouts timeouts() {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().timeouts;
}

// A negative argument leaves that time-out alone; loadEnvironment() relies on this by passing -1
// for a variable it could not read.
void setTimeouts(int64_t connectMs, int64_t ioMs) {
  std::lock_guard<std::mutex> lock(state().mutex);
  if (connectMs >= 0) state().timeouts.connectMs = connectMs;
  if (ioMs >= 0) state().timeouts.ioMs = ioMs;
}

void loadEnvironment() {
  int64_t connect = -1, io = -1;
  environmentNumber("WEXCOM_CONNECT_TIMEOUT_MS", connect);
  environmentNumber("WEXCOM_IO_TIMEOUT_MS", io);
  setTimeouts(connect, io);
  const char* codePage = std::getenv("WEXCOM_ANSI_CODE_PAGE");
  if (codePage && *codePage) WexUtils::Utils::instance().setAnsiCodePage(codePage);
}

void setProgressSink(WexComProgressSink sink, void* context) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().sink = sink;
  state().context = context;
}

void notifyProgress(uint64_t owner, const CmdProgressInfo& info) {
  // Sink and context are copied as a pair under the lock and called outside it, so a sink may
  // itself call setProgressSink() without a deadlock.
  WexComProgressSink sink;
  void* context;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    sink = state().sink;
    context = state().context;
  }
  if (sink) sink(owner, WEXCOM_PROGRESS_MESSAGE, &info, context);
}

}  // namespace WexCom
}  // namespace TorvikServer

