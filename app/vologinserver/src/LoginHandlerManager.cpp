/*
 * Fills the command table of NetIO at start-up, tying each listed code to a function that runs one
 * handler class. A code can have two entries, a passive one for frames on accepted connections and
 * an active one for frames on this server's own edge links. The rows go through the templates down
 * to registerEntry, which collects the outcomes in one shared flag that registerHandlers returns
 * at the end. Code ranges in a row are cut around codes that have a class of their own.
 */
#include "LoginHandlerManager.h"

#include <initializer_list>
#include <utility>

#include "ConfigHandlers.h"
#include "FileHandlers.h"
#include "FileLinkQueues.h"
#include "ForwardHandlers.h"
#include "NoticeHandlers.h"
#include "SessionHandlers.h"
#include "StatusHandlers.h"
#include "SystemHandlers.h"
#include "wexnetio/NetIO.h"

namespace TorvikServer {
namespace VOLoginServer {

using WexNetIO::HandlerType;
using WexNetIO::kHandlerTypeActive;
using WexNetIO::kHandlerTypePassive;
using WexNetIO::RequestBufferPtr;

namespace {

// Inclusive ranges and single codes of one table row.
using Codes = std::initializer_list<std::pair<uint16_t, uint16_t>>;

// Starts true and is only ever combined with further results, so one refusal keeps it false for
// the life of the process, even if the table is registered again.
bool& registrationFlag() {
  static bool flag = true;
  return flag;
}

bool registerEntry(uint16_t command, const WexNetIO::RequestHandler& entry, HandlerType type,
                   WexNetIO::HandlerExecution execution = WexNetIO::kHandlerDefault) {
  // Called before the flag is looked at, so an earlier refusal does not keep later rows from being
  // registered.
  const bool ok = WexNetIO::NetIO::instance().InitHandler(command, entry, type, execution);
  registrationFlag() = registrationFlag() && ok;
  return ok;
}

template <typename Handler>
void registerCommand(uint16_t command, HandlerType type,
                     WexNetIO::HandlerExecution execution = WexNetIO::kHandlerDefault) {
  // Each Handler makes its own instance of invokeHandler, a plain function; that is how the class
  // gets into a table that holds only callables.
  registerEntry(command, invokeHandler<Handler>, type, execution);
}

template <typename Handler>
void registerCommands(Codes codes, HandlerType type,
                      WexNetIO::HandlerExecution execution = WexNetIO::kHandlerDefault) {
  // Both ends are included, so {32, 32} registers one code. The counter is wider than the codes: a
  // 16-bit one would wrap to 0 after 65535 and never leave a range ending there.
  for (const auto& range : codes)
    for (uint32_t c = range.first; c <= range.second; ++c)
      registerCommand<Handler>(static_cast<uint16_t>(c), type, execution);
}

// invokeHandler is chosen by class alone, so a second way into EdgeNTEMsgHandle, through
// HandleAreaMessage, needs an entry function of its own.
void areaNoticeEntry(const RequestBufferPtr& request) {
  EdgeNTEMsgHandle handler;
  handler.HandleAreaMessage(request);
}

}  // namespace

// No code stands twice under the same type. When a code gets its own class, take it out of the
// range that covers it.
bool registerHandlers() {
  // System.
  registerCommand<CCLHandle>(113, kHandlerTypePassive);
  registerCommand<EdgeGetSysConfigHandle>(118, kHandlerTypeActive);
  registerCommand<EdgeGetServerConfigHandle>(117, kHandlerTypeActive);
  registerCommand<UNKNOWNHandler>(0, kHandlerTypePassive);
  // The same code has unrelated classes by direction: UndoFileHandler takes 640 on accepted
  // connections, EdgeFileRevokeHandle on edge links.
  registerCommand<UndoFileHandler>(640, kHandlerTypePassive);
  registerCommand<EdgeFileRevokeHandle>(640, kHandlerTypeActive);

  // Login.
  registerCommand<LoginHandle>(8, kHandlerTypePassive);
  registerCommand<LoginOutHandler>(11, kHandlerTypePassive);
  registerCommand<NewConnectHandle>(10, kHandlerTypePassive);
  registerCommand<EdgeLoginHandle>(8, kHandlerTypeActive);
  registerCommand<EdgeConnectHandle>(16, kHandlerTypeActive);
  // Another server (another area's login server) logging its link in.
  registerCommand<WexCommon::EdgeLoginHandle>(16, kHandlerTypePassive);

  // Organisation.
  registerCommands<GetSMSCodeOrgHandle>({{32, 32}, {35, 35}}, kHandlerTypePassive);
  registerCommand<GetAllOrgHandle>(200, kHandlerTypePassive);
  registerCommands<DefaultOrgHandle>(
      {{33, 34}, {201, 209}, {224, 227}, {256, 256}, {258, 264}, {266, 266}, {500, 510}},
      kHandlerTypePassive);
  registerCommand<GetScanCodeHandle>(265, kHandlerTypePassive);
  // The active ranges differ from the passive ones: 263 is left out here for EdgeDeleteFaceHandle,
  // though DefaultOrgHandle covers it above, while 32, 35 and 200 need no class of their own.
  registerCommands<EdgeDefaultHandle>(
      {{32, 35}, {200, 209}, {224, 227}, {256, 256}, {258, 262}, {264, 264}, {266, 266}, {500, 510}},
      kHandlerTypeActive);
  registerCommand<EdgeDeleteFaceHandle>(263, kHandlerTypeActive);
  registerCommand<EdgeGetScanCodeHandle>(265, kHandlerTypeActive);

  // Status.
  registerCommands<DefaultStatusHandle>({{12, 12}, {121, 122}, {775, 775}, {821, 821}},
                                        kHandlerTypePassive);
  registerCommand<GetSSIDUserCountHandle>(100, kHandlerTypePassive);
  registerCommand<GetLoginServerUserCountHandle>(101, kHandlerTypePassive);
  registerCommand<GetAllUserCountHandle>(102, kHandlerTypePassive);
  registerCommand<SetWrittingHandle>(128, kHandlerTypePassive);
  registerCommand<SubscriberUserStatusHandle>(768, kHandlerTypePassive);
  registerCommand<CHGHandle>(769, kHandlerTypePassive);
  registerCommand<AreaChStatusHandle>(771, kHandlerTypePassive);
  // 128 and 771 have a passive row only, and the active 821 falls in the range of EdgeNTEMsgHandle
  // below.
  registerCommands<EdgeDefaultHandle>({{12, 12}, {100, 102}, {121, 122}, {768, 769}, {775, 775}},
                                      kHandlerTypeActive);
  registerCommand<EdgeNteUsersStatusHandle>(817, kHandlerTypeActive);

  // Message.
  registerCommands<DefaultMsgHandle>({{129, 129}, {600, 600}, {602, 612}}, kHandlerTypePassive);
  registerCommand<SendMsgHandle>(601, kHandlerTypePassive);
  // 601 is special only on the passive side; here it stays inside the range.
  registerCommands<EdgeDefaultHandle>({{129, 129}, {600, 612}}, kHandlerTypeActive);

  // Group.
  registerCommands<DefaultGroupHandle>({{400, 420}, {448, 449}, {456, 456}}, kHandlerTypePassive);
  registerCommands<EdgeDefaultHandle>({{400, 420}, {448, 449}, {456, 456}}, kHandlerTypeActive);

  // Notices.
  registerCommands<EdgeNTEMsgHandle>({{800, 805},
                                      {807, 808},
                                      {811, 812},
                                      {815, 816},
                                      {819, 826},
                                      {830, 830}},
                                     kHandlerTypeActive);
  // The active 802 is in the range above and takes the usual entry; only the passive one goes
  // through areaNoticeEntry.
  registerEntry(802, areaNoticeEntry, kHandlerTypePassive);
  // This code and 810, 814, 818 and 829 fill gaps left in the EdgeNTEMsgHandle ranges.
  registerCommand<EdgeNTEUserInfoHandle>(806, kHandlerTypeActive);
  registerCommand<EdgeNTEOutHandle>(810, kHandlerTypeActive);
  registerCommand<EdgeNteSysConfigHandle>(814, kHandlerTypeActive);
  registerCommands<EdgeNteExtntyHandle>({{818, 818}, {831, 831}, {833, 833}}, kHandlerTypeActive);
  registerCommand<EdgeNteScanLoginHandle>(829, kHandlerTypeActive);

  // Push.
  registerCommands<DefaultPushHandle>({{902, 905}}, kHandlerTypePassive);
  registerCommands<EdgeDefaultHandle>({{902, 905}}, kHandlerTypeActive);

  // File. A client's file blocks wait in the queue of its file-server
  // link while the link is busy, and the link's writes send them on.
  registerCommands<DefaultFileHandle>({{624, 630}}, kHandlerTypePassive);
  registerCommands<EdgeFileHandle>({{624, 630}}, kHandlerTypeActive);
  // Tells the queues which link has gone, as the blocks waiting there belong to one link. The
  // lambda captures nothing and reaches the queues through their single instance.
  WexNetIO::NetIO::instance().SetEdgeLinkClosedCallBack(
      [](const WexNetIO::TcpConnection* link) { FileLinkQueues::instance().linkClosed(link); });

  // Covers all the rows above, but not the callback, which reports no result.
  return registrationFlag();
}

}  // namespace VOLoginServer
}  // namespace TorvikServer
