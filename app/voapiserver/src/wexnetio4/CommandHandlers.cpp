/*
 * Looks up the handler for a request's command and wraps the call as a job that logs a
 * std::exception instead of passing it on. An entry holding an empty function counts as absent in
 * find, so such a name falls through to UNKNOWN.
 */
#include "wexnetio4/CommandHandlers.h"

#include <exception>

#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexNetIO4 {

CommandHandlers& CommandHandlers::instance() {
  // Never destroyed: pool threads may still dispatch while statics go away.
  static CommandHandlers* const handlers = new CommandHandlers();
  return *handlers;
}

bool CommandHandlers::add(const std::string& name, const CommandHandler& handler) {
  return handlers_.emplace(name, handler).second;
}

const CommandHandler* CommandHandlers::find(const std::string& name) const {
  const auto it = handlers_.find(name);
  return it == handlers_.end() || !it->second ? nullptr : &it->second;
}

const CommandHandler* CommandHandlers::dispatchTarget(const std::string& name) const {
  if (const CommandHandler* handler = find(name)) return handler;
  return find("UNKNOWN");
}

std::function<void()> CommandHandlers::job(const RequestBufferPtr& request) const {
  const CommandHandler* handler = dispatchTarget(request->command_);
  if (!handler) return {};
  // The job keeps a pointer into the map: map nodes do not move when others are added, and no
  // method here erases an entry.
  return [handler, request] {
    try {
      (*handler)(request);
    } catch (const std::exception& e) {
      WexUtils::Utils::instance().writeLog(WexUtils::ERROR, "CommandHandlers: handler of %1% failed: %2%",
                                           request->command_, std::string(e.what()));
    }
  };
}

}  // namespace WexNetIO4
}  // namespace TorvikServer
