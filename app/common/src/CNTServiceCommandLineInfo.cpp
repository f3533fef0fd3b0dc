/*
 * Turns command-line switches into settings for a service program: one command to carry out,
 * flags, a timeout, names and account details. ParseArgument takes one word per call and stores
 * what it finds in members, so a later command switch replaces an earlier one: INSTALL followed by
 * STOP leaves StopTheService. Unknown switches are ignored without an error. scrubSecrets
 * overwrites the account name and password, at the latest on destruction.
 */
#include "common/CNTServiceCommandLineInfo.h"

#include <cstring>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCommon {

namespace {

// Leading decimal digits; 0 when there are none.
uint32_t leadingNumber(const std::string& text) {
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + static_cast<uint64_t>(c - '0');
    // Clamping after each digit keeps the next multiplication within 64 bits; 4294967296 yields
    // 4294967295.
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return static_cast<uint32_t>(n);
}

// Overwrites the characters in place; the length stays, so a scrubbed string does not become
// empty.
void zero(std::string& s) {
  if (!s.empty()) std::memset(&s[0], 0, s.size());
}

}  // namespace

CNTServiceCommandLineInfo::~CNTServiceCommandLineInfo() {
  scrubSecrets();
}

void CNTServiceCommandLineInfo::scrubSecrets() {
  zero(accountName_);
  zero(accountPassword_);
}

bool CNTServiceCommandLineInfo::isConsoleSwitch(const std::string& upperKey) {
  return upperKey == "DEBUG" || upperKey == "APP" || upperKey == "APPLICATION" ||
         upperKey == "CONSOLE";
}

void CNTServiceCommandLineInfo::ParseArgument(const std::string& word, bool isSwitch, bool) {
  if (!isSwitch) return;
  const std::string key = WexUtils::Utils::instance().toUpper(word);
  if (key == "INSTALL") shellCommand_ = InstallService;
  else if (key == "SILENT") silent_ = true;
  else if (key == "START") shellCommand_ = StartTheService;
  else if (key == "PAUSE") shellCommand_ = PauseTheService;
  else if (key == "CONTINUE") shellCommand_ = ContinueTheService;
  else if (key == "STOP") shellCommand_ = StopTheService;
  else if (key == "AUTO") autoStart_ = true;
  else if (key == "ENABLESERVICELOGONRIGHT") enableLogonRight_ = true;
  else if (key == "REMOVE" || key == "UNINSTALL") shellCommand_ = UninstallService;
  else if (isConsoleSwitch(key))
    shellCommand_ = DebugService;
  else if (key == "HELP" || key == "?") shellCommand_ = ShowServiceHelp;
  else {
    // A prefix counts only with something after it; the value keeps its case.
    auto value = [&](const char* prefix, std::string& out) {
      const std::size_t n = std::strlen(prefix);
      if (key.size() <= n || key.compare(0, n, prefix) != 0) return false;
      // The offset found in key is applied to word, so upper-casing must not change the length.
      out = word.substr(n);
      return true;
    };
    std::string text;
    // T:30s gives 30, and T:abc gives 0.
    if (value("T:", text)) timeout_ = leadingNumber(text);
    else if (value("SCL:", extraCommandLine_)) {}
    else if (value("SD:", newDescription_)) {}
    else if (value("SN:", newServiceName_)) {}
    else if (value("SDN:", newDisplayName_)) {}
    else if (value("P:", text)) {
      // Cleared first, since the assignment may reallocate and release the old characters unwiped.
      zero(accountPassword_);
      accountPassword_ = text;
      zero(text);
    } else if (value("U:", accountName_)) {}
  }
}

}  // namespace WexCommon
}  // namespace TorvikServer
