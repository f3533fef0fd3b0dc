// Whole-file reads and writes behind DiskIO.
#pragma once

#include <string>

namespace TorvikServer {
namespace WexDiskIO {

class FileReadWrite {
 public:
  static FileReadWrite& instance();
  virtual ~FileReadWrite() = default;

  std::string read(const std::string& path);
  bool write(const std::string& path, const std::string& text);
  bool append(const std::string& path, const std::string& text);
};

}  // namespace WexDiskIO
}  // namespace TorvikServer
