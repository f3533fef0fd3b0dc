/*
 * Stores a service's last reported status as one line of numbers and reads it back.
 */
#include "StatusFile.h"

#include <sstream>

#include "FileOps.h"
#include "NameCase.h"

namespace TorvikServer {
namespace WexService {

std::string recordFolderName(const std::string& serviceName) { return upperName(serviceName); }

bool writeStatusFile(const std::string& path, const ServiceStatus& s, uint32_t& error) {
  std::ostringstream out;
  // The leading 1 is the format version. The field order must match readStatusFile; a changed
  // layout needs a new number.
  out << "1 " << s.serviceType << ' ' << s.currentState << ' ' << s.controlsAccepted << ' '
      << s.win32ExitCode << ' ' << s.serviceSpecificExitCode << ' ' << s.checkPoint << ' '
      << s.waitHint << ' ' << s.processId << '\n';
  return writeFileAtomic(path, out.str(), 0644, false, error);
}

bool readStatusFile(const std::string& path, ServiceStatus& s) {
  std::string text;
  if (!readWholeFile(path, text)) return false;
  std::istringstream in(text);
  int version = 0;
  // Filled separately, so the caller's status stays unchanged when the text is short or not
  // numeric.
  ServiceStatus r;
  if (!(in >> version) || version != 1) return false;
  if (!(in >> r.serviceType >> r.currentState >> r.controlsAccepted >> r.win32ExitCode >>
        r.serviceSpecificExitCode >> r.checkPoint >> r.waitHint >> r.processId))
    return false;
  s = r;
  return true;
}

}  // namespace WexService
}  // namespace TorvikServer
