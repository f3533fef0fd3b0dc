// The message object ("WexCom.WexMsg"): a program builds one message with
// it (sender, subject, content, receivers, attachments, properties) and
// hands it to the messaging session's SendMsg, which copies it.
#pragma once

#include "CMsgItem.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {

class CWexMsg : public WexComObject {
 public:
  CWexMsg();

  // Receivers "login,name;login,name"; entries without a login name are
  // skipped.
  HRESULT AddReceivers(const std::u16string& bszReceivers);
  // A new id and send date when they are empty; the downloaded bit set.
  HRESULT InitSend();

  CMsgItem& item() { return item_; }

 private:
  CMsgItem item_;
};

}  // namespace WexCom
}  // namespace TorvikServer
