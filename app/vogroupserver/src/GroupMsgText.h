// The text form of the group server's files: the message text every server
// stores (common/MsgCodec.h), with the group's own header rule wherever the
// text goes straight into a file: "msgflag" and "msgtype" of "0" are left out
// beside what every stored text leaves out. A compressed file keeps them, as
// its text is built with the common rule before it is compressed. Notice
// files of the group server keep no body.
#pragma once

#include <iosfwd>
#include <memory>

#include "common/MessageStore.h"
#include "common/MsgCodec.h"

namespace TorvikServer {
namespace VOGroupServer {

// The header section of a frame record with the group rule (writing), or
// read back (reading: the common reader, the same for both rules).
template <typename Record>
int64_t SerializeGroupMsgHeaders(std::iostream& stream, const std::shared_ptr<Record>& record,
                                 bool write) {
  return WexCommon::SerializeMsgHeaders(stream, record, write, WexCommon::StoredHeaderRule::Group);
}

// How the group server writes its notice and message files.
inline WexCommon::StoreForm GroupStoreForm(bool compressed) {
  WexCommon::StoreForm form;
  form.compressed = compressed;
  form.plainHeaders = WexCommon::StoredHeaderRule::Group;
  form.noticeBody = false;
  return form;
}

}  // namespace VOGroupServer
}  // namespace TorvikServer
