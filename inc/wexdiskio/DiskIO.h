// The configuration-file facade: the INI tree of IniParse, an XML tree, a
// JSON tree, and whole-file reads and writes.
#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace TorvikServer {
namespace WexDiskIO {

class DiskIO {
 public:
  static DiskIO& instance();
  DiskIO(const DiskIO&) = delete;
  DiskIO& operator=(const DiskIO&) = delete;

  bool loadIniFile(const std::string& path);
  void saveIniFile(const std::string& path);

  // The XML tree is one per thread: a handler loads a reply and reads it on
  // its own thread, so concurrent handlers never see each other's document.
  bool loadXmlFile(const std::string& path);
  // White space in text content is collapsed and trimmed.
  bool loadXmlData(const std::string& text);
  void saveXmlFile(const std::string& path);
  bool haveNode(const std::string& path) const;
  // boost's ptree_bad_path when the node is missing; test with haveNode first.
  const boost::property_tree::ptree& xmlNode(const std::string& path) const;

  bool loadJsonFile(const std::string& path);
  void saveJsonFile(const std::string& path);

  // The whole file, or empty text when it cannot be opened.
  std::string readFile(const std::string& path);
  // True when the file could be opened for writing.
  bool writeFile(const std::string& path, const std::string& text);
  bool writeAppendFile(const std::string& path, const std::string& text);

 private:
  DiskIO() = default;
};

}  // namespace WexDiskIO
}  // namespace TorvikServer
