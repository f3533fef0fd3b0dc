#include "HandlerTable.h"

#include <map>

namespace TorvikServer {
namespace WexNetIO {

namespace {

using Table = std::map<uint16_t, RequestHandler>;

Table& table(HandlerType type) {
  // Never destroyed: pool threads may still dispatch while statics go away.
  static Table* const tables = new Table[2];
  return tables[type == kHandlerTypeActive ? 1 : 0];
}

}  // namespace

bool HandlerTable::insert(uint16_t command, const RequestHandler& handler, HandlerType type) {
  return table(type).emplace(command, handler).second;
}

const RequestHandler* HandlerTable::find(HandlerType type, uint16_t command) {
  const Table& t = table(type);
  auto it = t.find(command);
  if (it != t.end() && it->second) return &it->second;
  it = t.find(0);
  if (it != t.end() && it->second) return &it->second;
  return nullptr;
}

}  // namespace WexNetIO
}  // namespace TorvikServer
