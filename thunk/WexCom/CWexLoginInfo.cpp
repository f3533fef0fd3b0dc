/*
 * Gives scripts access to one CLinkLoginInfo, link_: the constructor binds each dispatch id and
 * name to a lambda that reads or writes a field of it. Texts are held in narrow form, so they pass
 * through ansi on the way in and wide on the way out. Nothing here talks to a server.
 * CWexSyncSession::Login reads the finished settings through link(), so a program fills the object
 * before that call.
 */
#include "CWexLoginInfo.h"

namespace TorvikServer {
namespace WexCom {

CWexLoginInfo::CWexLoginInfo() {
  link_.Reset();
  // The pointer to member picks the field, so one helper serves every plain text. A false get or
  // put registers a null accessor, which leaves that direction without a handler. The lambdas keep
  // this, so they are valid only while this object exists.
  const auto text = [this](DISPID id, const char16_t* name, std::string CLinkLoginInfo::*field,
                           bool get, bool put) {
    property(id, name,
             get ? Getter([this, field](Variant& out) {
               out = Variant(wide(link_.*field));
               return S_OK;
             })
                 : nullptr,
             ParamKind::InString,
             put ? Putter([this, field](const Variant& v) {
               link_.*field = ansi(v.asString());
               return S_OK;
             })
                 : nullptr);
  };
  const auto number = [this](DISPID id, const char16_t* name, int32_t CLinkLoginInfo::*field,
                             bool get, bool put) {
    property(id, name,
             get ? Getter([this, field](Variant& out) {
               out = Variant(link_.*field);
               return S_OK;
             })
                 : nullptr,
             ParamKind::InLong,
             put ? Putter([this, field](const Variant& v) {
               link_.*field = v.asLong();
               return S_OK;
             })
                 : nullptr);
  };
  text(1, u"LoginName", &CLinkLoginInfo::loginName, true, true);
  text(2, u"Password", &CLinkLoginInfo::password, true, true);
  text(3, u"UserName", &CLinkLoginInfo::userName, true, true);
  text(4, u"Server", &CLinkLoginInfo::server, true, true);
  number(5, u"ServerPort", &CLinkLoginInfo::serverPort, true, true);
  member(6, u"SetProxyInfo",
         {ParamKind::InString, ParamKind::InLong, ParamKind::InLong, ParamKind::InString,
          ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           return SetProxyInfo(in[0].asString(), in[1].asLong(), in[2].asLong(), in[3].asString(),
                               in[4].asString());
         });
  member(7, u"GetProxyInfo",
         {ParamKind::Out, ParamKind::Out, ParamKind::Out, ParamKind::Out, ParamKind::Out},
         [this](std::vector<Variant>& in, Variant&) {
           std::u16string server, user, password;
           int32_t port = 0, type = 0;
           const HRESULT hr = GetProxyInfo(server, port, type, user, password);
           // The five Out slots are written back in the order in which they were declared;
           // SetProxyInfo takes its values in the same order.
           in[0] = Variant(server);
           in[1] = Variant(port);
           in[2] = Variant(type);
           in[3] = Variant(user);
           in[4] = Variant(password);
           return hr;
         });
  member(8, u"IsUseProxy", {}, [this](std::vector<Variant>&, Variant& out) {
    // Reads 1 once SetProxyInfo has accepted a proxy.
    out = Variant(link_.useProxy);
    return S_OK;
  });
  // Level and CompanyName have a getter only, while ConnectType and LoginFlag below have a putter
  // only.
  number(9, u"Level", &CLinkLoginInfo::level, true, false);
  text(10, u"CompanyName", &CLinkLoginInfo::companyName, true, false);
  text(11, u"ConnectType", &CLinkLoginInfo::connectType, false, true);
  number(12, u"LoginFlag", &CLinkLoginInfo::loginFlag, false, true);
  member(13, u"GetUserID", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(link_.userId);
    return S_OK;
  });
  member(14, u"GetServerID", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(wide(link_.serverId));
    return S_OK;
  });
  member(15, u"GetServerFlag", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(link_.serverFlag);
    return S_OK;
  });
  // A 2-byte number: stored sign-extended, read back in its low 16 bits.
  property(16, u"PasswordType",
           [this](Variant& out) {
             out = Variant(static_cast<int32_t>(static_cast<int16_t>(link_.passwordType)));
             return S_OK;
           },
           ParamKind::InLong, [this](const Variant& v) {
             // The cast keeps the low 16 bits as a signed number: 40000 is stored as -25536 and
             // the getter returns -25536.
             link_.passwordType = static_cast<int16_t>(v.asLong());
             return S_OK;
           });
}

// Takes a proxy as a whole or not at all. Ignored input also gives S_OK, so a caller learns the
// outcome from IsUseProxy or GetProxyInfo, not from the result.
HRESULT CWexLoginInfo::SetProxyInfo(const std::u16string& bszServer, int32_t nPort,
                                    int32_t nProxyType, const std::u16string& bszUser,
                                    const std::u16string& bszPassword) {
  const std::string server = ansi(bszServer);
  // Tested before the first assignment, so a call with port 0, for example, leaves an earlier
  // proxy complete instead of mixing old and new values.
  if (server.empty() || nPort <= 0 || nProxyType <= 0) return S_OK;
  link_.useProxy = 1;
  link_.proxyServer = server;
  link_.proxyPort = nPort;
  link_.proxyType = nProxyType;
  link_.proxyUser = ansi(bszUser);
  link_.proxyPassword = ansi(bszPassword);
  return S_OK;
}

// Reports the stored values without looking at useProxy; before a proxy is accepted they are what
// link_ already held.
HRESULT CWexLoginInfo::GetProxyInfo(std::u16string& bszServer, int32_t& nPort,
                                    int32_t& nProxyType, std::u16string& bszUser,
                                    std::u16string& bszPassword) {
  bszServer = wide(link_.proxyServer);
  nPort = link_.proxyPort;
  nProxyType = link_.proxyType;
  bszUser = wide(link_.proxyUser);
  bszPassword = wide(link_.proxyPassword);
  return S_OK;
}

}  // namespace WexCom
}  // namespace TorvikServer
