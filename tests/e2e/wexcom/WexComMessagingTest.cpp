// The messaging session through the automation layer against the messaging
// peer: a message with attachments, a web file fetched by another session,
// the online users and a notice's removal; and the library used from a C
// program through the C face.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "WexComPeers.h"
#include "WexComRig.h"
#include "core/TempDir.h"

namespace wextest {
namespace {

using wd::DispatchPtr;
using wd::S_FALSE;
using wd::S_OK;
using wd::Variant;

class WexComMessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WexComRig::instance().setTimeouts(5000, 5000);
    peer_.addUser("li", "pw");
    peer_.setOnlineUsers(17);
  }
  // Login gives 0 even for a wrong password, because the peer compares passwords only when a MSG
  // arrives. A session made with "wrong" therefore passes the check in here and is refused later,
  // by SendMsg.
  DispatchPtr session(const std::string& password = "pw") {
    const DispatchPtr s = WexComRig::instance().create("WexCom.WexSyncSession.1");
    const DispatchPtr info = loginInfo(peer_.port(), "li", password);
    call(info, u"UserName", {u"Li Lei"});
    call(info, u"PasswordType", {1});
    EXPECT_EQ(0, call(s, u"Login", {Variant(info)}).asLong());
    return s;
  }

  // Must stay above peer_, whose initializer takes its store folder from dir_.
  TempDir dir_{"wexcom-e2e-msg"};
  MessagingPeer peer_{dir_.file("store")};
};

TEST_F(WexComMessagingTest, AMessageWithAttachmentsAndAWebFileFetchedBack) {
  std::string binary;
  // As 7 is odd, the low byte runs through all 256 values before it repeats (i = 37 gives 259,
  // stored as 3). Zero bytes and line feeds are thus part of the attachment, and treating it as
  // text would show.
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>(i * 7);
  const std::string a = dir_.write("a.txt", "alpha");
  const std::string b = dir_.write("b b%.bin", binary);
  const DispatchPtr msg = WexComRig::instance().create("WexCom.WexMsg");
  const std::u16string content = u"\u4F60\u597D, \U0001F600";
  call(msg, u"Content", {content});
  call(msg, u"ContentType", {u"Text/Html"});
  call(msg, u"Subject", {u"s u b"});
  call(msg, u"AddReceivers", {u"wang,Wang;zhang,Zhang"});
  call(msg, u"AddAttach", {u16(a), u""});
  call(msg, u"AddAttach", {u16(b), u""});
  call(msg, u"SetProp", {u"Custom", u"c"});
  call(msg, u"InitSend");

  const DispatchPtr sender = session();
  EXPECT_EQ(1, call(sender, u"SendMsg", {Variant(msg)}).asLong());
  const auto messages = peer_.messages();
  ASSERT_EQ(1u, messages.size());
  const auto& m = messages[0];
  // Only the part before each comma travels: "wang,Wang;zhang,Zhang" becomes "wang;zhang".
  EXPECT_EQ((std::vector<std::string>{"wang;zhang", "2"}), m.msg.params);
  EXPECT_EQ("\xE4\xBD\xA0\xE5\xA5\xBD, \xF0\x9F\x98\x80", m.msg.body) << "UTF-8 of the UTF-16 content";
  // The length counts UTF-8 bytes, not UTF-16 units: 3 + 3 + 1 + 1 + 4 = 12 here, against 6 units
  // in the string that was set.
  EXPECT_EQ(std::to_string(m.msg.body.size()), m.msg.header("content-length"));
  EXPECT_EQ("16384", m.msg.header("msgflag")) << "not plain or RTF text";
  EXPECT_EQ("MD5", m.msg.header("pwdtype"));
  // The password arrives just as it was set: type 1 adds the MD5 label, but the library does not
  // hash the text itself.
  EXPECT_EQ("pw", m.msg.header("password"));
  EXPECT_EQ("li", m.msg.header("user-login"));
  EXPECT_EQ("s u b", m.msg.header("subject"));
  EXPECT_EQ("c", m.msg.header("custom"));
  // Position 0 means the header starts with this entry. Each entry begins with name/size/, and a
  // bar stands before the second one.
  EXPECT_EQ(0u, m.msg.header("attachment").find("a.txt/5/"));
  EXPECT_NE(std::string::npos, m.msg.header("attachment").find("|b b%.bin/100000/"));
  // Properties travel in case-insensitive name order, names lower-cased.
  const std::string raw = peer_.peer().rawBytes(m.msg.link);
  std::vector<std::string> names;
  // Starts after the command line and takes the text before the colon on each line. An empty line
  // ends the headers, so the message body is never read as names.
  for (std::size_t at = raw.find('\n') + 1; at < raw.size() && raw[at] != '\n';) {
    const std::size_t end = raw.find('\n', at);
    names.push_back(raw.substr(at, raw.find(':', at) - at));
    at = end + 1;
  }
  // The comparison is by byte, so it also relies on the lower-casing: "Custom" would sort before
  // "attachment", since capitals come first in ASCII.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << raw.substr(0, 400);
  // An empty list counts as sorted, so this makes sure that the loop really found headers.
  EXPECT_GE(names.size(), 14u);

  ASSERT_EQ(2u, m.uploads.size());
  EXPECT_EQ((std::vector<std::string>{"32", "2", "2"}), m.uploads[1].params);
  EXPECT_EQ("alpha", readFile(peer_.attachmentPath(m.id, "a.txt")));
  EXPECT_EQ(binary, readFile(peer_.attachmentPath(m.id, "b b%.bin")));

  // Another session fetches it back by its web path.
  const DispatchPtr other = session();
  const std::string local = dir_.file("fetched.bin");
  const std::u16string path = u16("/" + m.id + "/b b%.bin");
  EXPECT_EQ(1, call(other, u"DownWexWebFile", {path, u16(local), 0, 0}).asLong());
  EXPECT_EQ(binary, readFile(local));
  // Unlike a refused SendMsg, a failed download still returns S_OK, and only the result 0 tells of
  // it.
  EXPECT_EQ(0, call(other, u"DownWexWebFile", {u"/none/x", u16(dir_.file("none")), 0, 0}).asLong());
  EXPECT_TRUE(readFile(dir_.file("none")).empty()) << "a 404 leaves no file";
}

TEST_F(WexComMessagingTest, OnlineUsersNoticesAndRefusals) {
  const DispatchPtr s = session();
  EXPECT_EQ(17, call(s, u"GetOnlineUsers").asLong());
  const DispatchPtr msg = WexComRig::instance().create("WexCom.WexMsg");
  // The peer keeps a msgid it is given, so the notice can be removed below under a name known in
  // advance.
  call(msg, u"MsgID", {u"M-fixed"});
  EXPECT_EQ(1, call(s, u"SendMsg", {Variant(msg)}).asLong());
  EXPECT_EQ(0, call(s, u"RemoveMsgNotify", {u"M-fixed", u"li"}).asLong());
  EXPECT_EQ(905, call(s, u"RemoveMsgNotify", {u"M-unknown", u"li"}, S_FALSE).asLong());
  // The failure is used up by one request. GetOnlineUsers turns an ERR reply into 0 and does not
  // hand on its parameters, whereas RemoveMsgNotify above returns the code.
  peer_.failNext("CUS", {"3", "4"});
  EXPECT_EQ(0, call(s, u"GetOnlineUsers", {}, S_FALSE).asLong());

  EXPECT_EQ(401, call(session("wrong"), u"SendMsg", {Variant(msg)}, S_FALSE).asLong()) << "the MSG error code";
  EXPECT_EQ(0, call(s, u"SendMsg", {Variant()}, S_FALSE).asLong()) << "no message";
  const DispatchPtr unopenable = WexComRig::instance().create("WexCom.WexMsg");
  call(unopenable, u"AddAttach", {u16(dir_.file("missing.txt")), u""});
  // Connections are compared rather than messages, so a link opened before the missing file was
  // noticed would count as well.
  const std::size_t before = peer_.peer().acceptedLinks();
  EXPECT_EQ(0, call(s, u"SendMsg", {Variant(unopenable)}, S_FALSE).asLong());
  EXPECT_EQ(before, peer_.peer().acceptedLinks()) << "refused before anything is sent";
  EXPECT_EQ(S_FALSE, s->Invoke(u"Login", {Variant(WexComRig::instance().create("WexCom.WexMsg"))}))
      << "not a login information object";
}

TEST_F(WexComMessagingTest, AProgramInCUsesTheCFace) {
  const std::string out = dir_.file("probe.out");
  const std::string command = std::string(WEXCOM_CFACE_PROBE) + " " + WexComRig::instance().library() + " " +
                              std::to_string(peer_.port()) + " > " + out + " 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << command;
  // The probe exits with 2 to 5 when its arguments, the loading, the entry points or the objects
  // fail. A call that fails later still ends in 0, which is why the printed lines are compared
  // too.
  EXPECT_EQ(0, WEXITSTATUS(status)) << readFile(out);
  EXPECT_EQ("users=17 hr=0\nsent=1 hr=0\n", readFile(out));
  ASSERT_EQ(1u, peer_.messages().size());
  EXPECT_EQ("\xE4\xBD\xA0\xE5\xA5\xBD", peer_.messages()[0].msg.body);

  // Settings come from the environment when the library loads: a silent
  // server is given up on after the I/O time-out.
  TextPeer silent;
  // The library is already loaded in the test process, so a new value needs a new process. The
  // prefix sets the variable for that one command and leaves the other tests alone.
  const std::string timed = "WEXCOM_IO_TIMEOUT_MS=200 " + std::string(WEXCOM_CFACE_PROBE) + " " +
                            WexComRig::instance().library() + " " + std::to_string(silent.port()) + " > " +
                            out + " 2>&1";
  const int timedStatus = std::system(timed.c_str());
  EXPECT_EQ(0, WEXITSTATUS(timedStatus));
  // No answer at all gives -1 users, while an ERR reply gave 0 in the test above; hr=1 is S_FALSE
  // in both cases.
  EXPECT_EQ("users=-1 hr=1\nsent=0 hr=1\n", readFile(out));
}

}  // namespace
}  // namespace wextest
