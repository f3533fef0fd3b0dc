// The few settings the Utils facade keeps. Readers on pool threads copy a
// value whole under the mutex, so no reader sees a half-replaced key.
#pragma once

#include <mutex>
#include <string>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexUtils {

struct Utils::Settings {
  mutable std::mutex mutex;
  std::string msgEncryptKey;                                          // empty: use the default
  std::string defaultMsgEncryptKey = "D7c03b52a9e4f16d80b2C5e7a3f9d04b";
  std::string ansiCodePage = "CP936";
  int directoryTimeoutSeconds = 10;
  long downloadTimeoutSeconds = 1500;
};

}  // namespace WexUtils
}  // namespace TorvikServer
