// What the watchdog knows of the suite's services: the eleven it may
// control, which of them the installation has (its install-state file), and
// which an operator stopped with command 945. The common ServerConfig holds
// the rest of its settings.
#pragma once

#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TorvikServer {
namespace VoWatchDogServer {

// Reads "name=value" lines of the install-state file into the map: a line
// without "=" is skipped, the value is unescaped ("%%", "%hh") and
// left-trimmed of blanks, a later key replaces an earlier one, and reading
// ends at the end or at the first empty line. A carriage return ending a
// line is dropped, so files with CR LF line ends read as with LF.
void ParseInstallState(std::istream& in, std::map<std::string, std::string>& state);

class ServiceTable {
 public:
  static ServiceTable& instance();
  ServiceTable(const ServiceTable&) = delete;
  ServiceTable& operator=(const ServiceTable&) = delete;

  // The eleven services by name, each with its short code.
  const std::map<std::string, std::string>& serviceCodes() const { return service_codes_; }
  bool isKnownService(const std::string& name) const;

  // Written once during start-up, before the listener and the timer start;
  // read without a lock afterwards.
  void setInstallState(std::map<std::string, std::string> state);
  const std::map<std::string, std::string>& installState() const { return install_state_; }
  // Listed with any value but "false".
  bool IsServiceInstalled(const std::string& name) const;

  // "true" for a service that command 945 stopped, "false" otherwise; empty
  // for a name that is not one of the eleven. Never kept on disk.
  std::string stoppedByCommand(const std::string& name) const;
  void setStoppedByCommand(const std::string& name, bool stopped);
  // Held by command 945 from setting the mark to the end of its start or
  // stop, and by the restart check from reading the mark to the end of its
  // start, so neither undoes the other. One lock per service (an unknown
  // name shares one of its own).
  std::unique_lock<std::mutex> holdControl(const std::string& name) const;

  // Back to the state of a fresh process (tests).
  void reset();

 private:
  ServiceTable();

  std::map<std::string, std::string> service_codes_;
  std::map<std::string, std::string> stopped_by_command_;
  std::map<std::string, std::string> install_state_;
  mutable std::mutex mutex_;  // stopped_by_command_
  // Made with the table and never changed.
  std::map<std::string, std::unique_ptr<std::mutex>> control_;
  mutable std::mutex otherControl_;
};

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
