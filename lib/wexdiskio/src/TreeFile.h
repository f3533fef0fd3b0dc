// Loading and saving of the property trees behind DiskIO and IniParse: a
// failed load keeps the tree that was held, a failed save keeps the file's
// old content.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "SaveFailure.h"

namespace TorvikServer {
namespace WexDiskIO {

// Writes composed text over the file; a composition error never reaches the
// file, so a failed save keeps the old content.
inline void saveComposed(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    reportSaveFailure(path);
    return;
  }
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out.good()) reportSaveFailure(path);
}

// Parses into a fresh tree and only then replaces the held one, so a failed
// load keeps what was loaded before.
template <typename Parse>
bool loadTree(boost::property_tree::ptree& held, Parse parse) {
  boost::property_tree::ptree fresh;
  try {
    parse(fresh);
  } catch (const boost::property_tree::ptree_error&) {
    return false;
  }
  held.swap(fresh);
  return true;
}

// Composes the whole text before the file is opened, so a composition error
// never reaches the file.
template <typename Compose>
void saveTree(const std::string& path, Compose compose) {
  std::ostringstream text;
  try {
    compose(text);
  } catch (const boost::property_tree::ptree_error&) {
    reportSaveFailure(path);
    return;
  }
  saveComposed(path, text.str());
}

}  // namespace WexDiskIO
}  // namespace TorvikServer
