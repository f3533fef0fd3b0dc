/*
 * Reads, replaces or extends a whole file in one call, opening it anew each time and in binary
 * mode, so line ends pass through unchanged.
 */
#include "FileReadWrite.h"

#include <fstream>
#include <iterator>

namespace TorvikServer {
namespace WexDiskIO {

FileReadWrite& FileReadWrite::instance() {
  static FileReadWrite instance;
  return instance;
}

std::string FileReadWrite::read(const std::string& path) {
  std::ifstream in(path, std::ios::in | std::ios::binary);
  // A file that cannot be opened gives the same empty string as an empty file, so callers cannot
  // tell the two apart.
  if (!in.good()) return std::string();
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool FileReadWrite::write(const std::string& path, const std::string& text) {
  // Opening with trunc empties an existing file before the new text is written.
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.good()) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

bool FileReadWrite::append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::app);
  if (!out.good()) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return true;
}

}  // namespace WexDiskIO
}  // namespace TorvikServer
