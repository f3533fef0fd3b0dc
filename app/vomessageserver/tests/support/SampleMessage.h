// A one-to-one message as the send handler hands it to NewMsg: Alice (U1)
// to Bob (U2), a short text body, sent on 2024-02-01 00:00:00 UTC, so it
// belongs to February's tables.
#pragma once

#include <string>

#include "MessageDB.h"

namespace msgtest {

constexpr const char* kFebruary = "1706745600000000";

inline TorvikServer::VOMessageServer::MsgDBRecord sampleMessage(const std::string& id,
                                                                const std::string& tenant) {
  TorvikServer::VOMessageServer::MsgDBRecord r;
  r.msgId = id;
  r.sourceMsgId = "{00000000-0000-0000-0000-000000000000}";
  r.tenantId = tenant;
  r.senderId = "U1";
  r.senderName = "Alice";
  r.sendDate = kFebruary;
  r.senderPlatform = "1";
  r.msgType = "1";
  r.msgFlag = "4";
  r.attachmentCount = "0";
  r.dataPath = tenant + "/message/20240201";
  r.contentType = "text/plain";
  r.content = "hello";
  r.contentLength = "5";
  r.receivers = "U2;Bob";
  r.receiverNames = "Bob";
  TorvikServer::VOMessageServer::MessageDB::TablesOfMonth("202402", r.tables);
  return r;
}

}  // namespace msgtest
