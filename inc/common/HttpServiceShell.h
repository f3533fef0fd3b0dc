// What the HTTP API service and its reverse proxy share around their HTTP
// work: the one settings file of the runtime tree (conf/app.conf, ini form
// with sections), their dated log file, the comparison of secrets, and a
// command line of plain words (install, uninstall, start, stop, restart)
// beside the service kit's own switches.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "common/VoService.h"

namespace TorvikServer {
namespace WexCommon {

class AppConf {
 public:
  // program folder + "/../conf/app.conf"
  static std::string DefaultPath(const std::string& programFolder);

  // False (the settings left empty) when the file is missing, unreadable
  // or not in ini form.
  bool Load(const std::string& path);

  // The value of section::key as written (blanks around it removed); the
  // default when the section or the key is missing. Keys may hold dots.
  std::string Get(const std::string& section, const std::string& key,
                  const std::string& defaultValue = std::string()) const;
  // A whole decimal number; the default when missing or not a number.
  int64_t GetInt(const std::string& section, const std::string& key, int64_t defaultValue) const;
  // The items of a list written with commas or blanks between them.
  std::vector<std::string> GetList(const std::string& section, const std::string& key) const;

 private:
  boost::property_tree::ptree tree_;
};

// Opens (appending) folder/Y/M/Y-M-D.log for today's local date, numbers
// without leading zeros, making the folders; false when it cannot be opened.
bool OpenDatedLog(const std::string& folder, std::ofstream& stream, std::string* path = nullptr);

// Compares a secret a caller sent with the expected one in time that does
// not depend on where they differ. An empty expected secret matches nothing.
bool SecretMatches(const std::string& expected, const std::string& given);

// The program entry of a service whose command line may be one plain word:
// install, uninstall, start, stop or restart (stop, then start) of the
// installed service; anything else goes to the kit as it stands, so its
// switches (-console, -install -silent, ...) work too.
int runServiceWordProgram(const std::function<std::unique_ptr<CNTService>()>& makeService, int argc,
                          char** argv);

template <typename Server>
int serviceWordMain(const char* serviceName, int argc, char** argv) {
  return runServiceWordProgram(
      [serviceName] { return std::unique_ptr<CNTService>(new VoService<Server>(serviceName)); },
      argc, argv);
}

}  // namespace WexCommon
}  // namespace TorvikServer
