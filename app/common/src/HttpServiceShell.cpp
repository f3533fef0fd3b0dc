/*
 * Gives a service program its surroundings: settings from an INI file, a log file named by the
 * day, a comparison for secrets, and a command line that accepts plain words. The parts do not
 * call each other, except that the typed getters of the settings all go through Get, which trims
 * values and supplies defaults. Load has to succeed before the getters return anything but
 * defaults.
 */
#include "common/HttpServiceShell.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <iostream>

#include <boost/property_tree/ini_parser.hpp>

#include "common/ServiceErrors.h"
#include "common/TextHelpers.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace pt = boost::property_tree;

std::string AppConf::DefaultPath(const std::string& programFolder) {
  return programFolder + "/../conf/app.conf";
}

// The old settings are dropped first, so after a failed reload the getters return defaults, not
// stale values. Parsing goes into a local tree, so a file that breaks off halfway leaves nothing
// behind.
bool AppConf::Load(const std::string& path) {
  tree_.clear();
  try {
    pt::ptree tree;
    pt::ini_parser::read_ini(path, tree);
    tree_.swap(tree);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string AppConf::Get(const std::string& section, const std::string& key,
                         const std::string& defaultValue) const {
  // Paths split at a character no key holds, so root ids with dots work.
  const auto child = tree_.get_child_optional(pt::ptree::path_type(section, '\0'));
  if (!child) return defaultValue;
  const auto value = child->get_optional<std::string>(pt::ptree::path_type(key, '\0'));
  if (!value) return defaultValue;
  std::string text = *value;
  const auto first = text.find_first_not_of(" \t\r");
  // A key that is present but blank gives an empty string, not the default, which is kept for a
  // missing section or key.
  if (first == std::string::npos) return std::string();
  text.erase(0, first);
  text.erase(text.find_last_not_of(" \t\r") + 1);
  return text;
}

// The whole value must be a number with an optional sign. "30s" gives the default, where
// ParseLeadingInt alone would stop at the letter; a lone "-" does too.
int64_t AppConf::GetInt(const std::string& section, const std::string& key, int64_t defaultValue) const {
  const std::string text = Get(section, key);
  if (text.empty()) return defaultValue;
  std::size_t i = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (i == text.size()) return defaultValue;
  for (std::size_t j = i; j < text.size(); ++j)
    if (text[j] < '0' || text[j] > '9') return defaultValue;
  return ParseLeadingInt(text);
}

std::vector<std::string> AppConf::GetList(const std::string& section, const std::string& key) const {
  std::vector<std::string> items;
  std::string item;
  // The added comma closes the last item, so "a, b,,c" gives a, b and c without a special case
  // after the loop. Empty items are skipped.
  const std::string text = Get(section, key) + ",";
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) items.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  return items;
}

// Month and day are not padded with zeros: the fifth of March goes into folder 3, in a file ending
// in "-3-5.log". The path is reported even when opening fails, so the caller can name the file in
// its message.
bool OpenDatedLog(const std::string& folder, std::ofstream& stream, std::string* path) {
  const std::time_t now = std::time(nullptr);
  std::tm local {};
  if (!localtime_r(&now, &local)) return false;
  const std::string y = std::to_string(local.tm_year + 1900);
  const std::string m = std::to_string(local.tm_mon + 1);
  const std::string d = std::to_string(local.tm_mday);
  const std::string dir = folder + "/" + y + "/" + m;
  WexUtils::Utils::instance().createPathDirs(dir);
  const std::string file = dir + "/" + y + "-" + m + "-" + d + ".log";
  stream.open(file, std::ios::out | std::ios::app);
  if (path) *path = file;
  return stream.is_open();
}

bool SecretMatches(const std::string& expected, const std::string& given) {
  // An unset secret matches nothing, not even an empty input.
  if (expected.empty()) return false;
  // Every byte of the longer text is looked at, whatever the lengths.
  const std::size_t n = std::max(expected.size(), given.size());
  // Different lengths must count by themselves: the shorter text is padded with zero bytes below,
  // so "ab" and "ab" followed by a zero byte would otherwise compare equal.
  unsigned char diff = expected.size() == given.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    const unsigned char b = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= a ^ b;
  }
  return diff == 0;
}

// Translates a single plain word into its dashed switch; any other command line is passed on
// unchanged. "restart" stands apart from the table because it takes two runs, and if stopping
// fails the start is not tried and the stop's status is returned.
int runServiceWordProgram(const std::function<std::unique_ptr<CNTService>()>& makeService, int argc,
                          char** argv) {
  static const char* const kWords[][2] = {
      {"install", "-install"}, {"uninstall", "-uninstall"}, {"start", "-start"}, {"stop", "-stop"}};
  if (argc == 2) {
    const std::string word = argv[1];
    for (const auto& w : kWords) {
      if (word != w[0]) continue;
      char* args[] = {argv[0], const_cast<char*>(w[1]), nullptr};
      return runServiceProgram(makeService, 2, args);
    }
    if (word == "restart") {
      char stopWord[] = "-stop";
      char startWord[] = "-start";
      char* stopArgs[] = {argv[0], stopWord, nullptr};
      const int stopped = runServiceProgram(makeService, 2, stopArgs);
      // A service that was not running starts all the same.
      if (stopped != 0 && stopped != WexService::exitStatusFor(WexService::kErrorServiceNotActive))
        return stopped;
      char* startArgs[] = {argv[0], startWord, nullptr};
      return runServiceProgram(makeService, 2, startArgs);
    }
  }
  return runServiceProgram(makeService, argc, argv);
}

}  // namespace WexCommon
}  // namespace TorvikServer
