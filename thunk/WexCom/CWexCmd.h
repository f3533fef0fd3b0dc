// The free command object ("WexCom.WexCmd"): a program fills one and hands
// it to the document session's DoCmd, which answers with a new one holding
// the reply.
#pragma once

#include <cstdint>
#include <string>

#include "CWexCommand.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {

class CWexCmd : public WexComObject, public CWexCommand {
 public:
  CWexCmd();

  // The position of a named parameter for a few commands, or a value
  // computed from them; false when the command knows no such name.
  bool ParamByName(const std::string& name, std::string& value) const;

  int32_t cmdId_ = 0;
  std::string body_;
};

}  // namespace WexCom
}  // namespace TorvikServer
