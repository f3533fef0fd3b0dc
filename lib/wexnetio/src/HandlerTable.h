// The two process-wide command-handler tables. They are filled at start-up,
// before any listener or link opens, and only read afterwards, so they carry
// no lock.
#pragma once

#include <cstdint>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

namespace HandlerTable {

// Inserts unless the code is taken in that table (first registration wins).
bool insert(uint16_t command, const RequestHandler& handler, HandlerType type);

// The handler of the command, else the table's default (command 0), else
// null. An empty function registered for a code occupies it but serves
// nothing, so its frames fall through to the default.
const RequestHandler* find(HandlerType type, uint16_t command);

}  // namespace HandlerTable

}  // namespace WexNetIO
}  // namespace TorvikServer
