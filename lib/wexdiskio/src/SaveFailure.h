// The one report every failed save gives: callers get no result, so the
// error stream is the only trace.
#pragma once

#include <iostream>
#include <string>

namespace TorvikServer {
namespace WexDiskIO {

inline void reportSaveFailure(const std::string& path) {
  std::cerr << "ConfigManager::saveConfigs(): Open file \"" << path << "\" failed." << std::endl;
}

}  // namespace WexDiskIO
}  // namespace TorvikServer
