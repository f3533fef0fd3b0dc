// The service's log lines: the suite's levelled logger, written to the
// service's dated log file once the start has opened it.
#pragma once

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexBiz {

template <typename... Args>
void LogDebug(const char* format, const Args&... args) {
  WexUtils::Utils::instance().writeLog(WexUtils::DEBUG, format, args...);
}

template <typename... Args>
void LogInfo(const char* format, const Args&... args) {
  WexUtils::Utils::instance().writeLog(WexUtils::INFO, format, args...);
}

template <typename... Args>
void LogError(const char* format, const Args&... args) {
  WexUtils::Utils::instance().writeLog(WexUtils::ERROR, format, args...);
}

}  // namespace WexBiz
}  // namespace TorvikServer
