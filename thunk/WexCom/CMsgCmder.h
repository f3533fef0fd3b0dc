// Delivers one message on one connection: "MSG" with the text as its body,
// then each attachment as "UPF" followed by the file's bytes (sendfile).
#pragma once

#include <cstdint>
#include <string>

#include "CSyscCmderBase.h"

namespace TorvikServer {
namespace WexCom {

class CMsgItem;

class CMsgCmder : public CSyscCmderBase {
 public:
  // 1 when the message and every attachment were delivered. A message with
  // an attachment file that cannot be opened is refused before anything is
  // sent (a folder is announced empty).
  int SendMsgItem(CMsgItem& item);
  int SendMsgCommand(CMsgItem& item, const std::string& loginName, const std::string& userName,
                     const std::string& password, int16_t passwordType, int32_t* errorCode);
};

}  // namespace WexCom
}  // namespace TorvikServer
