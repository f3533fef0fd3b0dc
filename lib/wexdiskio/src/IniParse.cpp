#include "wexdiskio/IniParse.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <boost/property_tree/ini_parser.hpp>

#include "TreeFile.h"

namespace TorvikServer {
namespace WexDiskIO {

namespace pt = boost::property_tree;

IniParse& IniParse::instance() {
  static IniParse instance;
  return instance;
}

IniParse::IniParse() = default;
IniParse::~IniParse() = default;
IniParse::IniParse(const IniParse& other) : pt::ptree(other) {}
IniParse::IniParse(IniParse&& other) : pt::ptree(other) {}

IniParse& IniParse::operator=(const IniParse& other) {
  pt::ptree::operator=(other);
  return *this;
}

IniParse& IniParse::operator=(IniParse&& other) {
  pt::ptree::operator=(other);
  return *this;
}

bool IniParse::loadFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only a file that is truly absent counts as empty. Anything else that
    // stops us reading (no permission, a folder in its place) must fail, or
    // the caller's write-back would replace real settings with nothing.
    if (errno != ENOENT && errno != ENOTDIR) return false;
    pt::ptree().swap(*this);
    return true;
  }
  if (!S_ISREG(st.st_mode)) return false;
  std::ifstream in(path, std::ios::in | std::ios::binary);
  if (!in.is_open()) return false;
  pt::ptree fresh;
  try {
    pt::ini_parser::read_ini(in, fresh);
  } catch (const pt::ptree_error&) {
    return false;
  }
  if (in.bad()) return false;
  swap(fresh);
  return true;
}

void IniParse::saveFile(const char* path) {
  // Compose first: a tree the INI form cannot hold must not cost the file
  // its old content.
  saveTree(path ? path : "", [this](std::ostream& text) {
    pt::ini_parser::write_ini(text, static_cast<const pt::ptree&>(*this));
  });
}

pt::ptree& IniParse::getChild(const std::string& path) { return get_child(path); }

const pt::ptree& IniParse::getChild(const std::string& path) const { return get_child(path); }

std::size_t IniParse::remove(const std::string& key) { return erase(key); }

}  // namespace WexDiskIO
}  // namespace TorvikServer
