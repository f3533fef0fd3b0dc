// The library's process-wide settings: time-outs (from the environment at
// load, or WexComSetTimeouts) and the progress sink.
#pragma once

#include <cstdint>
#include <string>

#include "wexcom/WexCom.h"

namespace TorvikServer {
namespace WexCom {

struct Timeouts {
  int64_t connectMs = 10000;
  int64_t ioMs = 60000;  // 0: none
};

Timeouts timeouts();
void setTimeouts(int64_t connectMs, int64_t ioMs);
// Reads WEXCOM_CONNECT_TIMEOUT_MS, WEXCOM_IO_TIMEOUT_MS and
// WEXCOM_ANSI_CODE_PAGE.
void loadEnvironment();

void setProgressSink(WexComProgressSink sink, void* context);
// Sends one notice to the process's sink, if there is one.
void notifyProgress(uint64_t owner, const CmdProgressInfo& info);

}  // namespace WexCom
}  // namespace TorvikServer
