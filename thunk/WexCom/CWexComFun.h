// Code-page conversions of the library, and the copy of any message object
// (one with the IWexMsg members) into a message item for sending.
#pragma once

#include <cstddef>
#include <string>

#include "wexdispatch/Dispatch.h"

namespace TorvikServer {
namespace WexCom {

class CMsgItem;

class CWexComFun {
 public:
  virtual ~CWexComFun() = default;

  // False with an empty result for a text that converts to nothing.
  static bool AnsiToWide(const std::string& text, std::u16string& wide, std::size_t& length);
  static bool AnsiToUtf8(const std::string& text, std::string& utf8, std::size_t& length);
  // Reads the message through its members; the item's attachments and
  // receivers are appended as they come (no duplicate check).
  static bool CopyMsgToItem(const WexDispatch::DispatchPtr& msg, CMsgItem& item);
};

}  // namespace WexCom
}  // namespace TorvikServer
