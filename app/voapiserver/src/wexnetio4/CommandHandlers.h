// The handlers of the text protocol by command name (exact, case-sensitive).
// Filled once at start-up, before any listener opens, and read without a
// lock afterwards; a name keeps its first handler. A request whose name has
// no handler goes to the one registered as "UNKNOWN".
#pragma once

#include <functional>
#include <map>
#include <string>

#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexNetIO4 {

using CommandHandler = std::function<void(const RequestBufferPtr&)>;

class CommandHandlers {
 public:
  static CommandHandlers& instance();
  CommandHandlers(const CommandHandlers&) = delete;
  CommandHandlers& operator=(const CommandHandlers&) = delete;

  // False, keeping the earlier entry, when the name is taken.
  bool add(const std::string& name, const CommandHandler& handler);
  // The handler of the name, or null.
  const CommandHandler* find(const std::string& name) const;
  // The name's handler, else the "UNKNOWN" one, else null.
  const CommandHandler* dispatchTarget(const std::string& name) const;
  // The call of a request's handler as a job for a pool: empty when there is
  // no handler for it. A handler that throws is logged, not let loose on
  // the pool thread.
  std::function<void()> job(const RequestBufferPtr& request) const;

 private:
  CommandHandlers() = default;
  std::map<std::string, CommandHandler> handlers_;
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
