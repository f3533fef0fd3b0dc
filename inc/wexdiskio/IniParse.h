// The process-wide INI tree every server reads its settings from.
#pragma once

#include <cstddef>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace TorvikServer {
namespace WexDiskIO {

// A property tree with the file handling of the settings files. Values are
// read with the tree's own typed getters ("Section.Key", or "Key" for a key
// before any section).
class IniParse : public boost::property_tree::ptree {
 public:
  static IniParse& instance();

  // Copies share nothing with their source; a "move" copies too, so the
  // process-wide tree never ends up emptied by accident.
  IniParse(const IniParse& other);
  IniParse(IniParse&& other);
  IniParse& operator=(const IniParse& other);
  IniParse& operator=(IniParse&& other);
  ~IniParse();

  // Replaces the tree by the file's content. A file that does not exist reads
  // as an empty file (true); a malformed file, or one that exists but cannot be
  // read, gives false and keeps the tree as it was.
  bool loadFile(const std::string& path);
  // Writes the tree in INI form. Failures are reported on standard error only;
  // a tree that cannot be written in INI form leaves the file untouched.
  void saveFile(const char* path);

  // The subtree at a "."-separated path; boost's ptree_bad_path when missing.
  boost::property_tree::ptree& getChild(const std::string& path);
  const boost::property_tree::ptree& getChild(const std::string& path) const;

  // Removes every direct child of the root named exactly key (not split at
  // "."), returning how many went.
  std::size_t remove(const std::string& key);

 private:
  IniParse();
};

}  // namespace WexDiskIO
}  // namespace TorvikServer
