/*
 * Exercises the message object through Invoke, by member name: its receivers, attachments,
 * properties and sending state. The object wraps a CMsgItem, which the attachment test also
 * reaches directly through item() to see sizes and build the attachment list. Several checks pass
 * a pre-filled Variant to show that a failed or out-of-range read leaves the output alone.
 */
#include "CWexMsg.h"

#include <gtest/gtest.h>

#include <regex>

#include "core/TempDir.h"

namespace TorvikServer {
namespace WexCom {
namespace {

Variant call(CWexMsg& m, const char16_t* name, std::vector<Variant> args = {}, HRESULT hr = S_OK) {
  Variant r;
  EXPECT_EQ(hr, m.Invoke(name, args, &r));
  return r;
}

TEST(CWexMsg, Receivers) {
  CWexMsg m;
  // Entries are split at semicolons and then at their first comma, so "Zhang, San" keeps its own
  // comma. The empty entry and ",nobody" have no login and are dropped; "wang" gets an empty name.
  call(m, u"AddReceivers", {u"li,Li Lei;;wang;,nobody;zhang,Zhang, San"});
  EXPECT_EQ(3, call(m, u"GetReceiverCount").asLong());
  EXPECT_EQ(u"li;wang;zhang", call(m, u"GetAllReceiver").asString());
  EXPECT_EQ(u"", call(m, u"GetReceiverName", {1}).asString());
  EXPECT_EQ(u"Zhang, San", call(m, u"GetReceiverName", {2}).asString());
  // The duplicate is ignored yet returns S_OK, and the first spelling, "li", is kept.
  call(m, u"AddReceiver", {u"LI", u"other"});
  EXPECT_EQ(3, call(m, u"GetReceiverCount").asLong()) << "one receiver per login, any case";
  EXPECT_EQ(u"li", call(m, u"GetReceiver", {0}).asString());
  EXPECT_EQ(S_FALSE, m.Invoke(u"AddReceiver", {u"", u"x"}));
  Variant untouched(u"u");
  EXPECT_EQ(S_FALSE, m.Invoke(u"GetReceiver", {-1}, &untouched));
  EXPECT_EQ(S_FALSE, m.Invoke(u"GetReceiver", {3}, &untouched));
  EXPECT_EQ(u"u", untouched.asString());
  call(m, u"RemoveAllReceiver");
  EXPECT_EQ(0, call(m, u"GetReceiverCount").asLong());
}

TEST(CWexMsg, Attachments) {
  wextest::TempDir dir("wexcom-msg");
  const std::string file = dir.write("a.txt", "12345");
  CWexMsg m;
  // Widening each byte is enough because the path is plain ASCII.
  const std::u16string path(file.begin(), file.end());
  std::u16string upper = path;
  for (auto& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  call(m, u"AddAttach", {path, u"m1"});
  call(m, u"AddAttach", {upper, u"m1"});
  call(m, u"AddAttachEx", {path, u"shown.txt", u""});
  // Its size 9 is dropped with the duplicate; the first entry stays as AddAttach made it.
  call(m, u"AddAttachInfo", {path, int64_t{9}, u"d", u""});
  EXPECT_EQ(1, call(m, u"GetAttachCount").asLong()) << "a path already attached, in any case";
  EXPECT_EQ(u"a.txt", call(m, u"GetAttachName", {0}).asString());
  call(m, u"AddAttachEx", {u"/x/y.bin", u"Shown.bin", u""});
  call(m, u"AddAttach", {u"C:\\docs\\sub\\", u""});
  // The size is 2^32 + 5, so it must be carried in 64 bits to be read back whole.
  call(m, u"AddAttachInfo", {u"/big.iso", int64_t{4294967301LL}, u"2024-01-01 00:00:00", u""});
  EXPECT_EQ(4, call(m, u"GetAttachCount").asLong());
  EXPECT_EQ(u"sub\\", call(m, u"GetAttachName", {2}).asString()) << "a folder";
  EXPECT_EQ(4294967301LL, call(m, u"GetAttachSize", {3}).asLongLong());
  call(m, u"RemoveAttach", {u"/x/y.bin"});
  EXPECT_EQ(4, call(m, u"GetAttachCount").asLong()) << "not by path";
  call(m, u"RemoveAttach", {u"shown.BIN"});
  EXPECT_EQ(3, call(m, u"GetAttachCount").asLong()) << "by name, any case";
  Variant untouched(u"u");
  EXPECT_EQ(S_FALSE, m.Invoke(u"GetAttachPath", {3}, &untouched));
  EXPECT_EQ(u"u", untouched.asString());

  // The list refreshes size and date from the file; one that cannot be
  // opened keeps what it had.
  CMsgItem& item = m.item();
  // Attaching does not read the size from the file; it is 0 until GetAttachList opens the file and
  // finds 5 bytes.
  EXPECT_EQ(0, item.m_listAttach[0]->size);
  const std::string list = item.GetAttachList();
  EXPECT_EQ(5, item.m_listAttach[0]->size);
  // Each entry is name/size/date and entries are joined with a bar. The folder has size 0 and an
  // empty date, and /big.iso, which cannot be opened, keeps the values it was given.
  EXPECT_TRUE(std::regex_search(list, std::regex("^a\\.txt/5/\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\|sub\\\\/0/\\|big\\.iso/4294967301/2024-01-01 00:00:00$")))
      << list;
  // The argument names the list to clear, so any other name here leaves the three entries in
  // place.
  item.RemoveAllAttach("other");
  EXPECT_EQ(3u, item.m_listAttach.size());
  item.RemoveAllAttach("m_listAttach");
  EXPECT_EQ(0u, item.m_listAttach.size());
}

TEST(CWexMsg, PropertiesStateAndInitSend) {
  CWexMsg m;
  EXPECT_EQ(u"", call(m, u"GetProp", {u"x"}).asString());
  EXPECT_EQ(1, call(m, u"GetPropCount").asLong()) << "reading adds the name";
  // The TalkID member is kept in the property map, so GetProp sees it and the count rises to 2.
  call(m, u"TalkID", {u"t9"});
  EXPECT_EQ(u"t9", call(m, u"GetProp", {u"TalkID"}).asString());
  EXPECT_EQ(2, call(m, u"GetPropCount").asLong());
  // TalkID was added second but comes first, since the map sorts by name and "T" is before "x".
  EXPECT_EQ(u"TalkID", call(m, u"GetPropName", {0}).asString()) << "the map's own order";
  Variant untouched(u"u");
  // An index past the end gives S_OK here, unlike GetAttachPath, which gives S_FALSE; only the
  // unchanged output shows that nothing was found.
  EXPECT_EQ(S_OK, m.Invoke(u"GetPropData", {5}, &untouched));
  EXPECT_EQ(u"u", untouched.asString());
  call(m, u"RemoveProp", {u"x"});
  EXPECT_EQ(1, call(m, u"GetPropCount").asLong());

  EXPECT_EQ(u"Text/Text", call(m, u"ContentType").asString());
  // InitSend sets the lowest bit, so 6 becomes 7; SetDownloaded with 0 clears it again and leaves
  // the other bits at 6.
  call(m, u"ReadState", {6});
  call(m, u"InitSend");
  const std::u16string id = call(m, u"MsgID").asString();
  // The third group is matched in lower case and the others in upper case, so the letter case of
  // the id matters here.
  EXPECT_TRUE(std::regex_match(std::string(id.begin(), id.end()),
                               std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
  EXPECT_EQ(7, call(m, u"ReadState").asLong());
  EXPECT_EQ(19u, call(m, u"SendDate").asString().size());
  call(m, u"InitSend");
  EXPECT_EQ(id, call(m, u"MsgID").asString()) << "an id is kept";
  call(m, u"SetDownloaded", {0});
  EXPECT_EQ(6, call(m, u"ReadState").asLong());
  EXPECT_EQ(0, call(m, u"IsDownloaded", {1}).asLong());
  // The last character lies outside the 16-bit range and takes two UTF-16 units, which must both
  // survive.
  call(m, u"Content", {u"\u4F60\u597D \U0001F600"});
  EXPECT_EQ(u"\u4F60\u597D \U0001F600", call(m, u"Content").asString()) << "content stays UTF-16";
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
