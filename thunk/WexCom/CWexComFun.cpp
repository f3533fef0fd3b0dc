/*
 * Converts code-page text to UTF-16 and UTF-8, and copies a message object into an item ready for
 * sending. CopyMsgToItem knows the source only through its dispatch members, which it calls by
 * name through a small reader. It reads the header values first, then appends attachments,
 * properties and receivers, and stores the header values last. The source is not changed by any
 * assignment here, and the lists of the item are added to rather than replaced.
 */
#include "CWexComFun.h"

#include <memory>

#include "CMsgItem.h"
#include "WexComObject.h"
#include "wexutils/AnsiText.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexCom {

bool CWexComFun::AnsiToWide(const std::string& text, std::u16string& out, std::size_t& length) {
  out = WexUtils::fromAnsi(text);
  length = out.size();
  return length > 0;
}

// Goes by way of UTF-16, as there is no direct step from the code page to UTF-8. The length counts
// bytes, which can exceed the number of characters.
bool CWexComFun::AnsiToUtf8(const std::string& text, std::string& utf8, std::size_t& length) {
  std::u16string w;
  std::size_t n = 0;
  // Cleared before the conversion, so a failure leaves an empty text and length 0 instead of old
  // values.
  utf8.clear();
  length = 0;
  if (!AnsiToWide(text, w, n)) return false;
  utf8 = WexUtils::Utils::instance().wstrToUtf8(w);
  length = utf8.size();
  return length > 0;
}

namespace {

// Reads members of a dispatch object by name and converts the answers. It holds its own reference,
// so the object stays alive while it is read.
class Reader {
 public:
  explicit Reader(DispatchPtr msg) : msg_(std::move(msg)) {}
  Variant get(const char16_t* name, std::vector<Variant> args = {}) const {
    Variant result;
    // The status of the call is not looked at; a member that sets no result is read as a default
    // Variant.
    msg_->Invoke(name, args, &result);
    return result;
  }
  std::string text(const char16_t* name, std::vector<Variant> args = {}) const {
    return ansi(get(name, std::move(args)).asString());
  }
  int64_t number(const char16_t* name, std::vector<Variant> args = {}) const {
    return get(name, std::move(args)).asLongLong();
  }

 private:
  DispatchPtr msg_;
};

}  // namespace

bool CWexComFun::CopyMsgToItem(const DispatchPtr& msg, CMsgItem& item) {
  if (!msg) return false;
  const Reader m(msg);
  const std::string contentType = m.text(u"ContentType");
  // Kept as UTF-16, unlike the other texts, which go through the code page; the content is
  // converted to UTF-8 only when sent.
  const std::u16string content = m.get(u"Content").asString();
  const std::string msgId = m.text(u"MsgID");
  const std::string sourceMsgId = m.text(u"SourceMsgID");
  const std::string sendDate = m.text(u"SendDate");
  const std::string dataPath = m.text(u"DataPath");
  const std::string senderName = m.text(u"SenderName");
  const std::string subject = m.text(u"Subject");
  const std::string sender = m.text(u"Sender");
  const int64_t attachments = m.number(u"GetAttachCount");
  const int32_t msgType = static_cast<int32_t>(m.number(u"MsgType"));
  const std::string talkId = m.text(u"TalkID");
  const std::string extData = m.text(u"ExtData");

  for (int32_t i = 0; i < attachments; ++i) {
    auto a = std::make_unique<CAttachItem>();
    a->name = m.text(u"GetAttachName", {i});
    a->size = m.number(u"GetAttachSize", {i});
    a->path = m.text(u"GetAttachPath", {i});
    a->modifyDate = m.text(u"GetAttachModifyDate", {i});
    // A trailing backslash in the name marks a folder: "docs\" gives 1, "a.txt" gives 0. The empty
    // check must come first, since back() needs at least one character.
    a->folderFlag = !a->name.empty() && a->name.back() == '\\' ? 1 : 0;
    item.m_listAttach.push_back(std::move(a));
  }
  const int64_t props = m.number(u"GetPropCount");
  for (int32_t i = 0; i < props; ++i) {
    const std::string name = m.text(u"GetPropName", {i});
    // A property without a name cannot be sent as one, so it is skipped; for a repeated name the
    // last value wins.
    if (name.empty()) continue;
    item.m_mapProps[name] = m.text(u"GetPropData", {i});
  }
  const int64_t receivers = m.number(u"GetReceiverCount");
  for (int32_t i = 0; i < receivers; ++i) {
    // Only the two names are read; the date and the spare texts of the receiver stay empty.
    U_RECEIVERITEM r;
    r.userName = m.text(u"GetReceiverName", {i});
    r.loginName = m.text(u"GetReceiver", {i});
    item.m_arrReceiver.push_back(std::move(r));
  }

  // Replaces the item's "Text/Text" default even with an empty answer, and SendMsgCommand then
  // treats the type as not plain and sets its flag bit.
  item.m_strContentType = contentType;
  item.m_strContent = content;
  item.m_strMsgID = msgId;
  item.m_strSourceMsgID = sourceMsgId;
  item.m_strSendDate = sendDate;
  item.m_strDataPath = dataPath;
  item.m_strSenderName = senderName;
  item.m_strSubject = subject;
  item.m_strSender = sender;
  item.m_nMsgType = msgType;
  item.m_strTalkID = talkId;
  item.m_strExtData = extData;
  // The read state becomes the item's flags, whose lowest bit is what IsDownloaded tests.
  item.m_nFlags = static_cast<int32_t>(m.number(u"ReadState"));
  item.m_strMsgExtType = m.text(u"MsgExtType");
  item.m_nMsgFlag = static_cast<int32_t>(m.number(u"MsgFlag"));
  return true;
}

}  // namespace WexCom
}  // namespace TorvikServer
