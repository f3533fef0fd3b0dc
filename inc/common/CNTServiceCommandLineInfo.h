// What the command line of a server executable asked for: run as a service
// (no switch), run in the console, install, remove, start, pause, continue
// or stop the installed service, with the kit's options.
#pragma once

#include <cstdint>
#include <string>

namespace TorvikServer {
namespace WexCommon {

class CNTServiceCommandLineInfo {
 public:
  enum ShellCommand : uint32_t {
    RunAsService = 0,
    StartTheService = 1,
    PauseTheService = 2,
    ContinueTheService = 3,
    StopTheService = 4,
    InstallService = 5,
    UninstallService = 6,
    DebugService = 7,
    ShowServiceHelp = 8,
  };

  CNTServiceCommandLineInfo() = default;
  virtual ~CNTServiceCommandLineInfo();

  // One word of the command line: without its leading "-" or "/" when
  // isSwitch is set. Words that are not switches are ignored.
  virtual void ParseArgument(const std::string& word, bool isSwitch, bool isLast);
  // True for the upper-cased switch words (without "-" or "/") that run the
  // program in the console.
  static bool isConsoleSwitch(const std::string& upperKey);

  // Overwrites the account name and password copies with zeros (their length
  // stays, so the scrub cannot be skipped by a reallocation).
  void scrubSecrets();

  uint32_t shellCommand_ = RunAsService;
  uint32_t timeout_ = 5000;
  bool silent_ = false;
  std::string extraCommandLine_;
  std::string newServiceName_;
  std::string newDisplayName_;
  std::string newDescription_;
  std::string accountName_;
  std::string accountPassword_;
  bool autoStart_ = false;
  bool enableLogonRight_ = false;
};

}  // namespace WexCommon
}  // namespace TorvikServer
