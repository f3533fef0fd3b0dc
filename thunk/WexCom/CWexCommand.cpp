/*
 * Stores a command's parameters by position and its properties by lower-cased name, with reads
 * that tolerate positions out of range.
 */
#include "CWexCommand.h"

#include <iterator>

#include "Command/CMyXDTPFun.h"

namespace TorvikServer {
namespace WexCom {

void CWexCommand::Clear() {
  name_.clear();
  params_.clear();
  properties_.clear();
}

std::string CWexCommand::GetParam(int index) const {
  if (index < 0 || index >= GetParamCount()) return std::string();
  return params_[static_cast<std::size_t>(index)];
}

int32_t CWexCommand::GetParamInt(int index) const { return readInt32(GetParam(index)); }

void CWexCommand::SetProp(const std::string& name, const std::string& value) {
  // Lower-casing makes "MsgID" and "msgid" one property, so the later value replaces the earlier.
  properties_[lowerAscii(name)] = value;
}

// Not const, because the map's index operator inserts a missing name.
std::string CWexCommand::GetProp(const std::string& name) { return properties_[lowerAscii(name)]; }

std::string CWexCommand::GetPropName(int index) const {
  if (index < 0 || index >= GetPropCount()) return std::string();
  // Steps from the start of the map, so the cost grows with the index; the check above keeps it
  // from passing the end.
  return std::next(properties_.begin(), index)->first;
}

}  // namespace WexCom
}  // namespace TorvikServer
