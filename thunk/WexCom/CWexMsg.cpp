/*
 * Exposes one CMsgItem, item_, to scripts as numbered properties and methods. The constructor's
 * helpers register plain fields by pointer to member and list entries by index, while AddReceivers
 * and InitSend hold the longer steps. Apart from the content, texts are stored narrow and
 * converted at this boundary with ansi and wide. A program fills the item, may call InitSend to
 * complete it, and then passes the object to the messaging session.
 */
#include "CWexMsg.h"

#include <ctime>
#include <functional>
#include <iterator>

#include "CBaseFun.h"

namespace TorvikServer {
namespace WexCom {

namespace {

// The result is 19 characters for a four-digit year, so the 64-byte buffer leaves ample room for
// the terminator. localtime_r fills the local tm, so no static buffer is shared between threads.
std::string localNow() {
  const time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

}  // namespace

CWexMsg::CWexMsg() {
  // Unlike the login object's helper, this one registers both directions for each field it is
  // given.
  const auto text = [this](DISPID id, const char16_t* name, std::string CMsgItem::*field) {
    property(id, name,
             [this, field](Variant& out) {
               out = Variant(wide(item_.*field));
               return S_OK;
             },
             ParamKind::InString, [this, field](const Variant& v) {
               item_.*field = ansi(v.asString());
               return S_OK;
             });
  };
  const auto number = [this](DISPID id, const char16_t* name, int32_t CMsgItem::*field) {
    property(id, name,
             [this, field](Variant& out) {
               out = Variant(item_.*field);
               return S_OK;
             },
             ParamKind::InLong, [this, field](const Variant& v) {
               item_.*field = v.asLong();
               return S_OK;
             });
  };
  // An attachment's or receiver's field by index: S_FALSE, nothing
  // written, out of range.
  const auto attach = [this](DISPID id, const char16_t* name,
                             std::function<Variant(const CAttachItem&)> get) {
    // The handler owns a copy of get, because the std::function passed to the helper is gone when
    // the constructor returns.
    member(id, name, {ParamKind::InLong}, [this, get](std::vector<Variant>& in, Variant& out) {
      const int32_t i = in[0].asLong();
      // With two attachments, 0 and 1 are valid and 2 gives S_FALSE. The test must come before the
      // subscript, which does no check of its own. The entries are pointers and are dereferenced
      // here, while the receivers below are held by value.
      if (i < 0 || static_cast<std::size_t>(i) >= item_.m_listAttach.size()) return S_FALSE;
      out = get(*item_.m_listAttach[static_cast<std::size_t>(i)]);
      return S_OK;
    });
  };
  const auto receiver = [this](DISPID id, const char16_t* name,
                               std::string U_RECEIVERITEM::*field) {
    member(id, name, {ParamKind::InLong}, [this, field](std::vector<Variant>& in, Variant& out) {
      const int32_t i = in[0].asLong();
      if (i < 0 || static_cast<std::size_t>(i) >= item_.m_arrReceiver.size()) return S_FALSE;
      out = Variant(wide(item_.m_arrReceiver[static_cast<std::size_t>(i)].*field));
      return S_OK;
    });
  };
  // Serves both GetPropName and GetPropData; value chooses between the key and the text stored
  // under it.
  const auto prop = [this](DISPID id, const char16_t* name, bool value) {
    member(id, name, {ParamKind::InLong}, [this, value](std::vector<Variant>& in, Variant& out) {
      const int32_t i = in[0].asLong();
      // Out of range gives S_OK with out left alone, unlike the S_FALSE of the attachment and
      // receiver lookups. Loops should therefore take their bound from GetPropCount.
      if (i < 0 || static_cast<std::size_t>(i) >= item_.m_mapProps.size()) return S_OK;
      // The index is a position in the map's own order, not the order of SetProp calls. Adding or
      // removing a property can shift the positions, so an index should not be kept across such a
      // change.
      const auto it = std::next(item_.m_mapProps.begin(), i);
      out = Variant(wide(value ? it->second : it->first));
      return S_OK;
    });
  };

  text(1, u"Sender", &CMsgItem::m_strSender);
  text(2, u"SenderName", &CMsgItem::m_strSenderName);
  text(3, u"Subject", &CMsgItem::m_strSubject);
  text(4, u"SendDate", &CMsgItem::m_strSendDate);
  member(5, u"AddReceiver", {ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           const std::string login = ansi(in[0].asString());
           // The converted login name is tested, and an empty one is reported with S_FALSE.
           // AddReceivers skips such an entry silently instead.
           if (login.empty()) return S_FALSE;
           item_.AddReceiver(login, ansi(in[1].asString()));
           return S_OK;
         });
  text(6, u"ContentType", &CMsgItem::m_strContentType);
  text(7, u"MsgID", &CMsgItem::m_strMsgID);
  member(8, u"GetAttachCount", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(static_cast<int32_t>(item_.m_listAttach.size()));
    return S_OK;
  });
  member(9, u"AddAttach", {ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           const std::string file = ansi(in[0].asString());
           if (file.empty()) return S_FALSE;
           // The middle argument is left empty here; AddAttachEx is the variant that lets the
           // caller supply it.
           item_.AddAttach(file, std::string(), ansi(in[1].asString()));
           return S_OK;
         });
  attach(10, u"GetAttachName", [](const CAttachItem& a) { return Variant(wide(a.name)); });
  attach(11, u"GetAttachSize", [](const CAttachItem& a) { return Variant(a.size); });
  attach(12, u"GetAttachModifyDate",
         [](const CAttachItem& a) { return Variant(wide(a.modifyDate)); });
  // The talk id also travels as a property.
  property(13, u"TalkID",
           [this](Variant& out) {
             out = Variant(wide(item_.m_strTalkID));
             return S_OK;
           },
           ParamKind::InString, [this](const Variant& v) {
             item_.m_strTalkID = ansi(v.asString());
             // Written to the field and the map together, so GetProp and the property listing see
             // the id too. The getter above reads the field alone, so a SetProp on "TalkID" does
             // not change what it returns.
             item_.m_mapProps["TalkID"] = item_.m_strTalkID;
             return S_OK;
           });
  member(14, u"GetReceiverCount", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(static_cast<int32_t>(item_.m_arrReceiver.size()));
    return S_OK;
  });
  receiver(15, u"GetReceiver", &U_RECEIVERITEM::loginName);
  receiver(16, u"GetReceiverName", &U_RECEIVERITEM::userName);
  text(17, u"MsgExtType", &CMsgItem::m_strMsgExtType);
  member(18, u"AddReceivers", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant&) {
    return AddReceivers(in[0].asString());
  });
  number(19, u"MsgFlag", &CMsgItem::m_nMsgFlag);
  number(20, u"MsgType", &CMsgItem::m_nMsgType);
  member(21, u"SetProp", {ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           // Setting a name again replaces its value and leaves the count as it was.
           item_.m_mapProps[ansi(in[0].asString())] = ansi(in[1].asString());
           return S_OK;
         });
  member(22, u"GetProp", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant& out) {
    // The subscript adds an absent name with an empty value, so reading an unknown property yields
    // empty text and can raise GetPropCount.
    out = Variant(wide(item_.m_mapProps[ansi(in[0].asString())]));
    return S_OK;
  });
  member(23, u"RemoveProp", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant&) {
    item_.m_mapProps.erase(ansi(in[0].asString()));
    return S_OK;
  });
  text(24, u"SourceMsgID", &CMsgItem::m_strSourceMsgID);
  member(25, u"IsDownloaded", {ParamKind::InLong}, [this](std::vector<Variant>&, Variant& out) {
    // The declared number argument is not used; the answer depends on the item alone.
    out = Variant(item_.IsDownloaded() ? 1 : 0);
    return S_OK;
  });
  member(26, u"SetDownloaded", {ParamKind::InLong}, [this](std::vector<Variant>& in, Variant&) {
    if (in[0].asLong() != 0) {
      // Only the lowest bit changes and the others are kept: flags of 6 become 7 here and return
      // to 6 in the branch below.
      item_.m_nFlags |= 1;
    } else {
      item_.m_nFlags &= ~1;
    }
    return S_OK;
  });
  receiver(27, u"GetReceiverRDate", &U_RECEIVERITEM::readDate);
  member(28, u"AddAttachInfo",
         {ParamKind::InString, ParamKind::InLongLong, ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           const std::string file = ansi(in[0].asString());
           if (file.empty()) return S_FALSE;
           item_.AddAttachInfo(file, in[1].asLongLong(), ansi(in[2].asString()),
                               ansi(in[3].asString()));
           return S_OK;
         });
  member(29, u"RemoveAttach", {ParamKind::InString}, [this](std::vector<Variant>& in, Variant&) {
    item_.RemoveAttach(ansi(in[0].asString()));
    return S_OK;
  });
  property(30, u"Content",
           [this](Variant& out) {
             // Content skips ansi and wide, so characters that the ANSI code page cannot hold
             // survive in it.
             out = Variant(item_.m_strContent);
             return S_OK;
           },
           ParamKind::InString, [this](const Variant& v) {
             item_.m_strContent = v.asString();
             return S_OK;
           });
  member(31, u"ContentToPlainText", {}, [](std::vector<Variant>&, Variant&) { return S_OK; });
  text(32, u"DataPath", &CMsgItem::m_strDataPath);
  attach(33, u"GetAttachPath", [](const CAttachItem& a) { return Variant(wide(a.path)); });
  member(34, u"InitSend", {}, [this](std::vector<Variant>&, Variant&) { return InitSend(); });
  member(35, u"GetAllReceiver", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(wide(item_.GetAllReceiver()));
    return S_OK;
  });
  member(36, u"GetPropCount", {}, [this](std::vector<Variant>&, Variant& out) {
    out = Variant(static_cast<int32_t>(item_.m_mapProps.size()));
    return S_OK;
  });
  prop(37, u"GetPropData", true);
  prop(38, u"GetPropName", false);
  // ReadState exposes the whole of m_nFlags, the same number whose lowest bit SetDownloaded and
  // InitSend set. Writing it replaces that bit as well.
  number(39, u"ReadState", &CMsgItem::m_nFlags);
  member(40, u"RemoveAllReceiver", {}, [this](std::vector<Variant>&, Variant&) {
    item_.m_arrReceiver.clear();
    return S_OK;
  });
  member(41, u"AddAttachEx", {ParamKind::InString, ParamKind::InString, ParamKind::InString},
         [this](std::vector<Variant>& in, Variant&) {
           const std::string file = ansi(in[0].asString());
           if (file.empty()) return S_FALSE;
           item_.AddAttach(file, ansi(in[1].asString()), ansi(in[2].asString()));
           return S_OK;
         });
  text(42, u"ExtData", &CMsgItem::m_strExtData);
}

// Cuts one entry off the front of the list per pass. "a,Ann;;b" adds a with the name Ann, skips
// the empty entry, then adds b with an empty name. Blanks are not trimmed and become part of the
// login or name.
HRESULT CWexMsg::AddReceivers(const std::u16string& bszReceivers) {
  std::string list = ansi(bszReceivers);
  while (!list.empty()) {
    const std::size_t semicolon = list.find(';');
    const std::string entry = list.substr(0, semicolon);
    // Without a semicolon the rest is the last entry, so the list is emptied and the loop ends.
    // After a trailing semicolon substr starts exactly at the end, which is allowed and gives an
    // empty text.
    list = semicolon == std::string::npos ? std::string() : list.substr(semicolon + 1);
    const std::size_t comma = entry.find(',');
    const std::string login = entry.substr(0, comma);
    // Only the first comma divides an entry, so "a,Lee, Ann" keeps "Lee, Ann" as the name.
    const std::string name = comma == std::string::npos ? std::string() : entry.substr(comma + 1);
    if (!login.empty()) item_.AddReceiver(login, name);
  }
  return S_OK;
}

// An id or send date that is already set is kept, so a second call changes nothing and a program
// may choose its own values first.
HRESULT CWexMsg::InitSend() {
  if (item_.m_strMsgID.empty()) item_.m_strMsgID = CBaseFun::NewGuidString();
  item_.m_nFlags |= 1;
  if (item_.m_strSendDate.empty()) item_.m_strSendDate = localNow();
  return S_OK;
}

}  // namespace WexCom
}  // namespace TorvikServer
