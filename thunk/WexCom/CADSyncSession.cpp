/*
 * Runs the commands of a document session for automation callers, over a link that Login fills and
 * later calls reuse. A call builds its command in a CXDTPResponse, sends it through a new
 * CDocCmder bound to link_ and reads the answer from a CXDTPRequest. The plain commands are a
 * table in the constructor that goes through exchange; file transfers, DoCmd, Login and the root
 * list drive the sender themselves. A failed command still returns S_OK: the out value shows the
 * failure, and exchange and the transfers leave its code in lastError_ for GetLastErrorCode.
 */
#include "CADSyncSession.h"

#include "CADFileFind.h"
#include "CBaseFun.h"
#include "CDocCmder.h"
#include "CWexCmd.h"
#include "CWexLoginInfo.h"
#include "Command/CMyXDTPFun.h"
#include "Command/CXDTPRequest.h"
#include "Command/CXDTPResponse.h"

namespace TorvikServer {
namespace WexCom {

namespace {

constexpr ParamKind L = ParamKind::InLong;
constexpr ParamKind S = ParamKind::InString;
constexpr ParamKind H = ParamKind::InLongLong;  // an owner handle

// What a simple command's outcome is read from.
struct Outcome {
  // kOne gives 1 or 0, kProperty a number from the reply or the failure value, kBody the reply
  // text or an empty string.
  enum Kind { kOne, kProperty, kBody } kind;
  const char* property;
  int32_t failure;
  static Outcome one() { return {kOne, nullptr, 0}; }
  static Outcome number(const char* name, int32_t failure) { return {kProperty, name, failure}; }
  static Outcome body() { return {kBody, nullptr, 0}; }
};

// The arguments of a call and the session's link, as a command takes them.
struct Args {
  const std::vector<Variant>& in;
  const CLinkLoginInfo& link;
  int32_t num(std::size_t i) const { return in[i].asLong(); }
  std::string text(std::size_t i) const { return ansi(in[i].asString()); }
};

using Build = std::function<void(const Args&, CXDTPResponse&)>;

}  // namespace

// Fails in two ways: the sender reports a failure, or the server answers with the command word ERR
// and its code in parameter 1. Both set lastError_; a success leaves it alone, so an old code
// stays until the next failure.
bool CADSyncSession::exchange(CXDTPResponse& command, CXDTPRequest& reply) {
  AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
  if (!sender->Execute(command, reply)) {
    lastError_ = sender->m_nErrorCode;
    return false;
  }
  if (reply.GetCmdWord() == "ERR") {
    lastError_ = clampToInt32(reply.GetParamInt(1));
    return false;
  }
  return true;
}

// A failed command gives null; a reply whose body holds no readable list gives an object with no
// entries.
DispatchPtr CADSyncSession::list(CXDTPResponse& command) {
  CXDTPRequest reply;
  if (!exchange(command, reply)) return nullptr;
  auto found = std::make_shared<CADFileFind>();
  found->LoadFileList(reply.GetBodyText());
  return found;
}

// Registers the methods by DISPID. The lambdas run after the constructor has ended, so its helpers
// are captured by value, and link_ is read at the time of the call: a new Login counts for the
// calls after it.
CADSyncSession::CADSyncSession() {
  // Adds a command made of a build step and a way to read the reply. build runs before exchange,
  // and outcome then picks the value; the HRESULT is S_OK either way.
  const auto simple = [this](DISPID id, const char16_t* name, std::vector<ParamKind> kinds,
                             Outcome outcome, Build build) {
    member(id, name, std::move(kinds),
           [this, outcome, build](std::vector<Variant>& in, Variant& out) {
             CXDTPResponse command;
             build(Args{in, link_}, command);
             CXDTPRequest reply;
             const bool ok = exchange(command, reply);
             switch (outcome.kind) {
               case Outcome::kOne: out = Variant(ok ? 1 : 0); break;
               case Outcome::kProperty:
                 out = Variant(ok ? readInt32(reply.GetProperty(outcome.property)) : outcome.failure);
                 break;
               case Outcome::kBody: out = Variant(ok ? wide(reply.GetBodyText()) : std::u16string()); break;
             }
             return S_OK;
           });
  };
  // The commands that use this must take the class and the object ID as their first two arguments.
  const auto classObj = [](const Args& a, CXDTPResponse& c, const char* word) {
    c.SetCmdWord(word);
    c.SetPropertyInt("ClassID", a.num(0));
    c.SetPropertyInt("ObjID", a.num(1));
  };

  member(1, u"Login", {ParamKind::InObject}, [this](std::vector<Variant>& in, Variant& out) {
    int32_t r = 0;
    const HRESULT hr = Login(in[0].asObject(), r);
    out = Variant(r);
    return hr;
  });
  member(2, u"DoCmd", {ParamKind::InObject}, [this](std::vector<Variant>& in, Variant& out) {
    DispatchPtr reply;
    const HRESULT hr = DoCmd(in[0].asObject(), reply);
    // out is set on S_OK alone, so a call without a command object returns S_FALSE and no value.
    if (hr == S_OK) out = Variant(reply);
    return hr;
  });
  member(3, u"DownloadFileByID", {L, L, L, S, L, H, L, S},
         [this](std::vector<Variant>& in, Variant& out) {
           const Args a{in, link_};
           AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
           const int r = sender->DownloadFile(a.num(0), a.num(1), a.num(2), a.text(3), a.num(4),
                                              static_cast<uint64_t>(in[5].asLongLong()), a.num(6),
                                              a.text(7));
           if (!r) lastError_ = sender->m_nErrorCode;
           out = Variant(r ? 1 : 0);
           return S_OK;
         });
  // The sender takes the owner handle and arguments 7 and 8 before the two texts 4 and 5, so the
  // order differs from the caller's. The result is the ID the sender gives, with 0 for failure.
  member(4, u"UploadFile", {L, L, L, L, S, S, H, L, S},
         [this](std::vector<Variant>& in, Variant& out) {
           const Args a{in, link_};
           AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
           const int32_t id = sender->UploadFileTo(a.num(0), a.num(1), a.num(2), a.num(3),
                                                   static_cast<uint64_t>(in[6].asLongLong()),
                                                   a.num(7), a.text(8), a.text(4), a.text(5), 0);
           if (id == 0) lastError_ = sender->m_nErrorCode;
           out = Variant(id);
           return S_OK;
         });
  member(5, u"ListDirByID", {L, L, L}, [this](std::vector<Variant>& in, Variant& out) {
    CXDTPResponse command;
    command.SetCmdWord("DLSD");
    command.SetPropertyInt("PClassID", in[0].asLong());
    command.SetPropertyInt("PObjID", in[1].asLong());
    out = Variant(list(command));
    return S_OK;
  });
  // Hands out the session's own list and not a copy: a later ListMyRootInfo refills the object the
  // caller holds. It is null until Login or ListMyRootInfo has made it.
  member(6, u"GetRootInfo", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(DispatchPtr(rootList_));
    return S_OK;
  });
  // Argument order changes here as in UploadFile: the handle, 6 and 7 go ahead of texts 2 to 4.
  member(7, u"UploadDissoFile", {L, L, S, S, S, H, L, S},
         [this](std::vector<Variant>& in, Variant& out) {
           const Args a{in, link_};
           AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
           const int r = sender->UploadDataFile(a.num(0), a.num(1),
                                                static_cast<uint64_t>(in[5].asLongLong()), a.num(6),
                                                a.text(7), a.text(2), a.text(3), a.text(4), 0);
           if (!r) lastError_ = sender->m_nErrorCode;
           out = Variant(r ? 1 : 0);
           return S_OK;
         });
  member(8, u"GetLastErrorCode", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(lastError_);
    return S_OK;
  });
  // The folder name travels as a parameter and the numbers as properties. 0 stands for failure, as
  // in the other commands that return an ID.
  simple(9, u"CreateFolderByID", {L, L, L, S}, Outcome::number("FolderID", 0),
         [](const Args& a, CXDTPResponse& c) {
           c.SetCmdWord("DCRD");
           c.AddParam(a.text(3));
           c.SetPropertyInt("PClassID", a.num(0));
           c.SetPropertyInt("PObjID", a.num(1));
           c.SetPropertyInt("ClassID", a.num(2));
         });
  simple(10, u"RemoveFolderByID", {L, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DRMD");
           c.SetPropertyInt("Flag", a.num(2));
         });
  simple(11, u"ReNameFolderByID", {L, L, S}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DRND");
           c.SetProperty("NewName", a.text(2));
         });
  simple(12, u"ReNameFileByID", {L, S}, Outcome::one(), [](const Args& a, CXDTPResponse& c) {
    c.SetCmdWord("DRNF");
    c.SetPropertyInt("ObjID", a.num(0));
    c.SetProperty("NewName", a.text(1));
  });
  simple(13, u"RemoveFileByID", {L, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DRMF");
           c.SetPropertyInt("Flag", a.num(2));
         });
  member(14, u"GetLoginInfo", {}, [this](std::vector<Variant>&, Variant& out) {
    DispatchPtr info;
    const HRESULT hr = GetLoginInfo(info);
    out = Variant(info);
    return hr;
  });
  // Acts for the user of the link, so the user's ID and name come from Login and not from the
  // arguments.
  simple(15, u"NewPersonalRoot", {S}, Outcome::number("RootID", 0),
         [](const Args& a, CXDTPResponse& c) {
           c.SetCmdWord("DNPR");
           c.SetPropertyInt("UserID", a.link.userId);
           c.SetProperty("UserName", a.link.userName);
         });
  simple(16, u"ListFileSubscibe", {L, L}, Outcome::body(),
         [classObj](const Args& a, CXDTPResponse& c) { classObj(a, c, "DFSB"); });
  simple(17, u"ListFileVerInfo", {L, L}, Outcome::body(),
         [classObj](const Args& a, CXDTPResponse& c) { classObj(a, c, "DLFV"); });
  // Shares its command word with GetDissoFileAttrib; Flag 1 goes with class and object IDs, Flag 2
  // with a file path.
  simple(18, u"GetFileAttrib", {L, L}, Outcome::body(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DLFA");
           c.SetPropertyInt("Flag", 1);
         });
  // Failure is -1, so it differs from a Flag of 0 in the reply.
  simple(19, u"GetFileSubscribe", {L, L}, Outcome::number("Flag", -1),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DGFS");
           c.SetPropertyInt("UserID", a.link.userId);
         });
  simple(20, u"SetFileSubscribe", {L, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DSFS");
           c.SetPropertyInt("UserID", a.link.userId);
           c.SetProperty("UserName", a.link.userName);
           c.SetProperty("LoginName", a.link.loginName);
           c.SetPropertyInt("Flag", a.num(2));
         });
  simple(21, u"GetFileInfoToUpdate", {L, L}, Outcome::body(),
         [classObj](const Args& a, CXDTPResponse& c) { classObj(a, c, "DFUI"); });
  // Here a result below 1 is a failure and the caller gets 1 or 0, whereas UploadFile passes the
  // number itself on.
  member(22, u"UploadFileByID", {L, L, L, L, S, S, H, L, S},
         [this](std::vector<Variant>& in, Variant& out) {
           const Args a{in, link_};
           AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
           const int32_t r = sender->UploadFileOver(a.num(0), a.num(1), a.num(2), a.num(3),
                                                    static_cast<uint64_t>(in[6].asLongLong()),
                                                    a.num(7), a.text(8), a.text(4), a.text(5), 0);
           if (r < 1) lastError_ = sender->m_nErrorCode;
           out = Variant(r >= 1 ? 1 : 0);
           return S_OK;
         });
  simple(23, u"GetMyItemAce", {L, L}, Outcome::number("Ace", 0),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DGIA");
           c.SetPropertyInt("UserID", a.link.userId);
           c.SetProperty("Roles", a.link.roles);
         });
  member(24, u"ListMyShare", {}, [this](std::vector<Variant>&, Variant& out) {
    CXDTPResponse command;
    command.SetCmdWord("DLUS");
    command.SetPropertyInt("UserID", link_.userId);
    command.SetProperty("Roles", link_.roles);
    out = Variant(list(command));
    return S_OK;
  });
  // The arguments are numbered as the caller passes them, not as they are sent: 3 to 5 fill the
  // HsItem properties, 1 and 2 ClassID and ObjID.
  simple(25, u"ShareItem", {S, L, L, L, L, S, L, L}, Outcome::one(),
         [](const Args& a, CXDTPResponse& c) {
           c.SetCmdWord("DSHI");
           c.SetProperty("Name", a.text(0));
           c.SetPropertyInt("UserID", a.link.userId);
           c.SetProperty("UserName", a.link.userName);
           c.SetPropertyInt("HsItemType", a.num(3));
           c.SetPropertyInt("HsItemID", a.num(4));
           c.SetProperty("HsItemName", a.text(5));
           c.SetPropertyInt("ClassID", a.num(1));
           c.SetPropertyInt("ObjID", a.num(2));
           c.SetPropertyInt("Power", a.num(6));
           c.SetPropertyInt("UnPower", a.num(7));
         });
  simple(26, u"SendFileToUse", {L, L, S, S}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DSNF");
           c.SetProperty("UserName", a.link.userName);
           c.SetProperty("LoginName", a.link.loginName);
           c.SetProperty("Password", a.link.password);
           c.SetProperty("Receivers", a.text(2));
           c.SetProperty("Msg", a.text(3));
         });
  simple(27, u"GetBackupPlan", {}, Outcome::body(), [](const Args& a, CXDTPResponse& c) {
    c.SetCmdWord("DLBP");
    c.SetProperty("LoginName", a.link.loginName);
    c.SetPropertyInt("UserID", a.link.userId);
  });
  member(28, u"SetLoginInfo", {ParamKind::InObject},
         [](std::vector<Variant>&, Variant&) { return S_OK; });
  member(29, u"ListMyRootInfo", {}, [this](std::vector<Variant>&, Variant& out) {
    int32_t r = 0;
    const HRESULT hr = ListMyRootInfo(r);
    out = Variant(r);
    return hr;
  });
  simple(30, u"GetDissoFileAttrib", {L, S}, Outcome::body(), [](const Args& a, CXDTPResponse& c) {
    c.SetCmdWord("DLFA");
    c.SetProperty("FilePath", a.text(1));
    c.SetPropertyInt("Flag", 2);
  });
  simple(31, u"ExistFile", {L, L, S}, Outcome::number("FileID", 0),
         [](const Args& a, CXDTPResponse& c) {
           c.SetCmdWord("DEXF");
           c.SetPropertyInt("PClassID", a.num(0));
           c.SetPropertyInt("PObjID", a.num(1));
           c.SetProperty("FileName", a.text(2));
         });
  simple(32, u"ListPowerItem", {L, L}, Outcome::body(),
         [classObj](const Args& a, CXDTPResponse& c) { classObj(a, c, "DLIP"); });
  simple(33, u"SetItemPower", {L, L, L, L, S, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DSIP");
           c.SetPropertyInt("HsItemType", a.num(2));
           c.SetPropertyInt("HsItemID", a.num(3));
           c.SetProperty("HsItemName", a.text(4));
           c.SetPropertyInt("Power", a.num(5));
         });
  simple(34, u"RemoveItemPower", {L, L, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DRIP");
           c.SetPropertyInt("HsItemType", a.num(2));
           c.SetPropertyInt("HsItemID", a.num(3));
         });
  simple(35, u"SetItemState", {L, L, L}, Outcome::one(),
         [classObj](const Args& a, CXDTPResponse& c) {
           classObj(a, c, "DSIS");
           c.SetPropertyInt("State", a.num(2));
         });
}

// No object gives S_OK with 0, an object of another class S_FALSE; in both cases the current link
// stays as it was. A failed login returns S_OK with 0 too, but sets lastError_.
HRESULT CADSyncSession::Login(const DispatchPtr& pLoginInfo, int32_t& pnReturn) {
  pnReturn = 0;
  if (!pLoginInfo) return S_OK;
  const auto* info = dynamic_cast<const CWexLoginInfo*>(pLoginInfo.get());
  if (!info) return S_FALSE;
  // Made before the login is tried, so GetRootInfo has a list to give even after a failed one.
  if (!rootList_) rootList_ = std::make_shared<CADFileFind>();
  link_.Reset();
  link_.CopyFrom(&info->link());
  // Has to follow the copy, which would overwrite the default; a port of 0 means none was given.
  if (link_.serverPort == 0) link_.serverPort = kDefaultPort;
  AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
  if (sender->DocLogin()) {
    pnReturn = 1;
  } else {
    lastError_ = sender->m_nErrorCode;
  }
  return S_OK;
}

// Sends the caller's own command without going through exchange: an ERR reply goes back to the
// caller as the answer and lastError_ is not set.
HRESULT CADSyncSession::DoCmd(const DispatchPtr& pCmd, DispatchPtr& ppRet) {
  if (!pCmd) return S_FALSE;
  AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
  CXDTPResponse command;
  CBaseFun::CmdToRequest(pCmd, command);
  CXDTPRequest reply;
  sender->Execute(command, reply);
  auto answer = std::make_shared<CWexCmd>();
  // The state of the reply decides, not the result of Execute. An incomplete reply gives an empty
  // answer with S_OK.
  if (reply.GetState() == CXDTPRequest::kComplete) CBaseFun::ReplyToCmd(answer, reply);
  ppRet = answer;
  return S_OK;
}

// When the command fails, the old root list is kept, since the list is loaded after the check.
HRESULT CADSyncSession::ListMyRootInfo(int32_t& pRet) {
  pRet = 0;
  AtRef<CDocCmder> sender = makeSender<CDocCmder>(&link_);
  std::string body;
  if (!sender->ListMyRoots(body)) {
    lastError_ = sender->m_nErrorCode;
    return S_OK;
  }
  // Login may not have run yet. An existing list is refilled in place, so callers that got it from
  // GetRootInfo see the new roots.
  if (!rootList_) rootList_ = std::make_shared<CADFileFind>();
  rootList_->LoadFileList(body);
  pRet = 1;
  return S_OK;
}

// Gives a new object filled from link_, so what the caller changes in it does not reach the
// session.
HRESULT CADSyncSession::GetLoginInfo(DispatchPtr& ppLoginInfo) {
  auto info = std::make_shared<CWexLoginInfo>();
  info->link().CopyFrom(&link_);
  ppLoginInfo = info;
  return S_OK;
}

}  // namespace WexCom
}  // namespace TorvikServer
