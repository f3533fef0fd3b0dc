/*
 * Parses the install-state text and keeps the one table that the command handlers and the restart
 * check share. Start-up parses the file and hands the map over before the readers begin, so it is
 * read without a lock. The stop marks change while the server runs, so mutex_ guards them, for one
 * map access at a time. The control locks are separate because a caller holds one through a whole
 * start or stop.
 */
#include "ServiceTable.h"

#include <utility>

#include "common/ServiceNames.h"
#include "wexutils/HexText.h"

namespace TorvikServer {
namespace VoWatchDogServer {

namespace {

using WexUtils::hexDigitValue;

// "%%" is "%", "%" and two hex digits the byte they name; anything else,
// a "%" too near the end included, stays as it is.
std::string unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // "%41" gives "A" (4 * 16 + 1 = 65), while a final "%4" is too short for the hex case and is
    // copied unchanged.
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
               hexDigitValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

void ParseInstallState(std::istream& in, std::map<std::string, std::string>& state) {
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value = unescape(line.substr(eq + 1));
    // Trimming follows unescaping, so a leading "%20" goes too. A value of blanks alone becomes
    // empty, which IsServiceInstalled still counts as installed.
    const std::size_t first = value.find_first_not_of(' ');
    value.erase(0, first == std::string::npos ? value.size() : first);
    state[line.substr(0, eq)] = std::move(value);
  }
}

ServiceTable& ServiceTable::instance() {
  static ServiceTable table;
  return table;
}

ServiceTable::ServiceTable() {
  for (const auto& service : WexCommon::kSuiteServices) {
    service_codes_[service.name] = service.code;
    control_[service.name] = std::make_unique<std::mutex>();
  }
  reset();
}

std::unique_lock<std::mutex> ServiceTable::holdControl(const std::string& name) const {
  // The lookup needs no lock because the map is fixed after construction. The caller owns the
  // returned lock and frees the service by dropping it.
  const auto it = control_.find(name);
  return std::unique_lock<std::mutex>(it == control_.end() ? otherControl_ : *it->second);
}

void ServiceTable::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_by_command_.clear();
  // Seeds a mark for each known name; setStoppedByCommand changes existing entries only, so an
  // unknown name adds none.
  for (const auto& entry : service_codes_) stopped_by_command_[entry.first] = "false";
  install_state_.clear();
}

bool ServiceTable::isKnownService(const std::string& name) const {
  return service_codes_.count(name) != 0;
}

void ServiceTable::setInstallState(std::map<std::string, std::string> state) {
  install_state_ = std::move(state);
}

bool ServiceTable::IsServiceInstalled(const std::string& name) const {
  const auto it = install_state_.find(name);
  return it != install_state_.end() && it->second != "false";
}

std::string ServiceTable::stoppedByCommand(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = stopped_by_command_.find(name);
  return it == stopped_by_command_.end() ? std::string() : it->second;
}

void ServiceTable::setStoppedByCommand(const std::string& name, bool stopped) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = stopped_by_command_.find(name);
  if (it != stopped_by_command_.end()) it->second = stopped ? "true" : "false";
}

}  // namespace VoWatchDogServer
}  // namespace TorvikServer
