// What the message server keeps in a message file: the headers of a
// one-to-one message (601) and of a mass message (605), written with the
// body into <DataPath>/<message folder>/<message id>.msg by the store
// (common/MessageStore.h), and the send date that names a message's month.
#pragma once

#include <cstdint>
#include <string>

#include "common/MsgCodec.h"
#include "wexnetio/Frame.h"

namespace TorvikServer {
namespace VOMessageServer {

// The current time in microseconds since 1970 as decimal text: the send date
// of a message and the open date of a read receipt.
std::string CurrentSendDate();
// The message folder of a message of the tenant sent at that time:
// <TENANT>/message/<YYYYMMDD> of the send date's UTC day; empty for a
// tenant that is not a plain name.
std::string MessageFolderOfSendDate(const std::string& tenantId, int64_t sendDateMicros);

// The headers of a one-to-one message's file, from the 601 request: its
// content-length, content-type, extdata, msgexttype, msgflag, msgtype and
// subject as received, receive-users (the receiver's entry; none for
// message type "3"), senddate, and the sender's id, name and tenant
// (senderid and senderssid upper-cased). Empty values are not stored.
WexCommon::MsgHeaders OneToOneMsgFileHeaders(const WexNetIO::RequestBuffer& request,
                                             const std::string& receiveUsers,
                                             const std::string& sendDate);

// The headers of a mass message's file: every header of the 605 request but
// groupid, with senderssid, senderid and sendername as received, platform emptied,
// receive-users (the receivers list; none for message type "3"), datapath
// (the message folder), senddate and extdata.
WexCommon::MsgHeaders MassMsgFileHeaders(const WexNetIO::RequestBuffer& request,
                                         const std::string& receiveUsers,
                                         const std::string& folder, const std::string& sendDate);

}  // namespace VOMessageServer
}  // namespace TorvikServer
