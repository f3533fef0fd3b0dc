/*
 * Checks that a message can be copied from an object of a foreign class, and that text is
 * converted from the ANSI code page. ForeignMsg registers members by id and name with fixed
 * answers; CopyMsgToItem reads them through the dispatch interface and fills a CMsgItem, whose
 * fields are then compared. The answers include odd values, such as an empty property name, a
 * repeated receiver and a size beyond 32 bits.
 */
#include "CWexComFun.h"

#include <gtest/gtest.h>

#include "CMsgItem.h"
#include "WexComObject.h"

namespace TorvikServer {
namespace WexCom {
namespace {

// A message object of the program's own: only the members a message
// object has, answered from fixed values.
class ForeignMsg : public WexDispatch::DispatchObject {
 public:
  ForeignMsg() {
    // The getter runs long after this constructor has returned, so it captures its value by copy.
    const auto text = [this](DISPID id, const char16_t* name, std::u16string value) {
      defineProperty(id, name, [value](Variant& out) {
        out = Variant(value);
        return S_OK;
      });
    };
    const auto number = [this](DISPID id, const char16_t* name, int32_t value) {
      defineProperty(id, name, [value](Variant& out) {
        out = Variant(value);
        return S_OK;
      });
    };
    text(1, u"Sender", u"li");
    text(2, u"SenderName", u"Li");
    text(3, u"Subject", u"s");
    text(4, u"SendDate", u"2024-05-06 07:08:09");
    text(6, u"ContentType", u"Text/Html");
    text(7, u"MsgID", u"m-1");
    text(13, u"TalkID", u"t");
    text(17, u"MsgExtType", u"ext");
    number(19, u"MsgFlag", 2);
    number(20, u"MsgType", 3);
    text(24, u"SourceMsgID", u"src");
    text(30, u"Content", u"\u4F60\u597D");
    text(32, u"DataPath", u"dp");
    // This value arrives in the item as m_nFlags.
    number(39, u"ReadState", 5);
    text(42, u"ExtData", u"x");
    // Registers a method that takes an index. Outside the list it returns S_FALSE and leaves the
    // output as it was.
    const auto indexed = [this](DISPID id, const char16_t* name, std::vector<Variant> values) {
      defineMethod(id, name, {ParamKind::InLong}, [values](std::vector<Variant>& in, Variant& out) {
        const int32_t i = in[0].asLong();
        if (i < 0 || i >= static_cast<int32_t>(values.size())) return S_FALSE;
        out = values[static_cast<std::size_t>(i)];
        return S_OK;
      });
    };
    const auto count = [this](DISPID id, const char16_t* name, int32_t n) {
      defineMethod(id, name, {}, [n](std::vector<Variant>&, Variant& out) {
        out = Variant(n);
        return S_OK;
      });
    };
    count(8, u"GetAttachCount", 2);
    // The trailing backslash marks the second attachment as a folder, so its folderFlag becomes 1.
    indexed(10, u"GetAttachName", {Variant(u"a.txt"), Variant(u"dir\\")});
    // 4294967301 is 2^32 + 5; if the copy went through 32 bits, the size would come out as 5.
    indexed(11, u"GetAttachSize", {Variant(int64_t{4294967301LL}), Variant(0)});
    indexed(33, u"GetAttachPath", {Variant(u"/p/a.txt"), Variant(u"/p/dir/")});
    indexed(12, u"GetAttachModifyDate", {Variant(u"d1"), Variant(u"")});
    count(36, u"GetPropCount", 2);
    // The entry with an empty name must be skipped, so two properties here become one in the item.
    indexed(38, u"GetPropName", {Variant(u""), Variant(u"k")});
    indexed(37, u"GetPropData", {Variant(u"skipped"), Variant(u"v")});
    count(14, u"GetReceiverCount", 2);
    // The same login twice shows that the copy keeps every receiver as given, where AddReceivers
    // on a message object would drop the second.
    indexed(15, u"GetReceiver", {Variant(u"wang"), Variant(u"wang")});
    indexed(16, u"GetReceiverName", {Variant(u"Wang"), Variant(u"W2")});
  }
};

TEST(CWexComFun, CopiesAnyMessageObjectThroughItsMembers) {
  CMsgItem item;
  ASSERT_TRUE(CWexComFun::CopyMsgToItem(std::make_shared<ForeignMsg>(), item));
  EXPECT_EQ("li", item.m_strSender);
  EXPECT_EQ("Text/Html", item.m_strContentType);
  EXPECT_EQ(u"\u4F60\u597D", item.m_strContent);
  EXPECT_EQ("m-1", item.m_strMsgID);
  EXPECT_EQ("src", item.m_strSourceMsgID);
  EXPECT_EQ("ext", item.m_strMsgExtType);
  EXPECT_EQ(2, item.m_nMsgFlag);
  EXPECT_EQ(3, item.m_nMsgType);
  EXPECT_EQ(5, item.m_nFlags);
  ASSERT_EQ(2u, item.m_listAttach.size());
  EXPECT_EQ(4294967301LL, item.m_listAttach[0]->size);
  EXPECT_EQ("/p/a.txt", item.m_listAttach[0]->path);
  EXPECT_EQ(0, item.m_listAttach[0]->folderFlag);
  EXPECT_EQ(1, item.m_listAttach[1]->folderFlag);
  EXPECT_EQ((std::map<std::string, std::string>{{"k", "v"}}), item.m_mapProps);
  ASSERT_EQ(2u, item.m_arrReceiver.size()) << "no duplicate check";
  EXPECT_EQ("W2", item.m_arrReceiver[1].userName);
  EXPECT_FALSE(CWexComFun::CopyMsgToItem(nullptr, item));
}

TEST(CWexComFun, CodePages) {
  std::u16string wide;
  std::size_t n = 0;
  // The bytes D6 D0 form one character, so three bytes of input give two UTF-16 units, and n
  // counts those units.
  EXPECT_TRUE(CWexComFun::AnsiToWide("a\xD6\xD0", wide, n));
  EXPECT_EQ(u"a\u4E2D", wide);
  EXPECT_EQ(2u, n);
  // Empty input returns false and still resets the count, which was 2 from the call before.
  EXPECT_FALSE(CWexComFun::AnsiToWide("", wide, n));
  EXPECT_EQ(0u, n);
  std::string utf8;
  EXPECT_TRUE(CWexComFun::AnsiToUtf8("\xD6\xD0", utf8, n));
  EXPECT_EQ("\xE4\xB8\xAD", utf8);
  // The count is in bytes of the output: the one character takes three in UTF-8.
  EXPECT_EQ(3u, n);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
