/*
 * Checks how a message and its attachments are sent to a scripted peer. The send helper runs one
 * sender per message on the fixture's link_; the sender first sends MSG, then one UPF per
 * attachment, carrying the ids from the MSG answer. Tests read both kinds of request back from the
 * peer and compare flags, headers, order and link. Failures show as a result of 0 and an error
 * code read from the sender.
 */
#include "CMsgCmder.h"

#include <gtest/gtest.h>

#include "CLinkLoginInfo.h"
#include "CMsgItem.h"
#include "WexComSettings.h"
#include "core/TempDir.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

class CMsgCmderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setTimeouts(2000, 2000);
    link_.server = "127.0.0.1";
    link_.serverPort = peer_.port();
    link_.loginName = "li";
    link_.userName = "Li";
    link_.password = "pw";
    // The uploads must repeat both ids, M1 as msgid and S9 as scmderid, so the sender has to read
    // this answer before it sends a file.
    peer_.on("MSG", TextPeer::answer([](const TextPeer::Request&) {
      return TextPeer::reply("MSG", {"M1"}, {{"SCmderID", "S9"}});
    }));
    peer_.on("UPF", TextPeer::answer([](const TextPeer::Request&) { return TextPeer::reply("UPF", {"OK"}); }));
  }
  void TearDown() override { setTimeouts(10000, 60000); }

  // The sender lives only inside this call, so its error code is copied out before it goes.
  int send(CMsgItem& item, int32_t* error = nullptr) {
    AtRef<CMsgCmder> s = makeSender<CMsgCmder>(&link_);
    const int r = s->SendMsgItem(item);
    if (error) *error = s->m_nErrorCode;
    return r;
  }

  wextest::TempDir dir_{"wexcom-msgcmder"};
  TextPeer peer_;
  CLinkLoginInfo link_;
};

TEST_F(CMsgCmderTest, TheFlagAndPasswordTypeRules) {
  struct Case {
    std::string contentType, extType;
    int passwordType;
    std::string flag, pwdType;
  };
  // The flag is 16384 for Text/Html and for the row with an extension type, otherwise 0. Password
  // types 1 and 2 give MD5 and MD5EX; 0 and 3 both give NON.
  for (const Case& c : std::vector<Case>{{"Text/Text", "", 0, "0", "NON"},
                                         {"text/rtf", "", 1, "0", "MD5"},
                                         {"Text/Html", "", 2, "16384", "MD5EX"},
                                         {"TEXT/TEXT", "card", 3, "16384", "NON"}}) {
    link_.passwordType = c.passwordType;
    CMsgItem item;
    item.m_strContentType = c.contentType;
    item.m_strMsgExtType = c.extType;
    item.AddReceiver("wang", "Wang");
    EXPECT_EQ(1, send(item));
    auto got = peer_.take("MSG");
    ASSERT_TRUE(got);
    EXPECT_EQ(c.flag, got->header("msgflag")) << c.contentType << c.extType;
    EXPECT_EQ(c.pwdType, got->header("pwdtype"));
    EXPECT_EQ("pw", got->header("password")) << "as stored";
    EXPECT_FALSE(got->headers.count("content-length")) << "no content, no length";
    EXPECT_EQ((std::vector<std::string>{"wang", "0"}), got->params);
  }
}

TEST_F(CMsgCmderTest, AttachmentsFollowTheMessageOnItsLink) {
  const std::string a = dir_.write("a.txt", "aaa");
  const std::string b = dir_.write("b b.txt", std::string(100000, 'b'));
  CMsgItem item;
  // The content is held as UTF-16 and sent as UTF-8: two characters of three bytes each make the
  // content length 6.
  item.m_strContent = u"\u4F60\u597D";
  item.AddAttach(a, "", "");
  // The trailing slash alone makes this a folder; it is never created on disk, and its name is
  // sent as "sub\".
  item.AddAttach(dir_.path() + "/sub/", "", "");
  item.AddAttach(b, "", "");
  EXPECT_EQ(1, send(item));
  auto msg = peer_.take("MSG");
  EXPECT_EQ("\xE4\xBD\xA0\xE5\xA5\xBD", msg->body);
  EXPECT_EQ("6", msg->header("content-length"));
  EXPECT_EQ("3", msg->header("attachment-count"));
  std::vector<std::vector<std::string>> params;
  std::vector<TextPeer::Request> uploads;
  for (int i = 0; i < 3; ++i) uploads.push_back(*peer_.take("UPF"));
  // After the 32 come the number of attachments and this one's position, counted from 1.
  EXPECT_EQ((std::vector<std::string>{"32", "3", "1"}), uploads[0].params);
  EXPECT_EQ((std::vector<std::string>{"32", "3", "3"}), uploads[2].params);
  EXPECT_EQ("sub\\", uploads[1].header("filename"));
  EXPECT_EQ("0", uploads[1].header("content-length")) << "a folder is announced empty";
  // The peer keeps this large body in a file, so it is compared from there.
  EXPECT_EQ(std::string(100000, 'b'), wextest::readFile(uploads[2].bodyFile));
  for (const auto& u : uploads) {
    EXPECT_EQ("M1", u.header("msgid"));
    EXPECT_EQ("S9", u.header("scmderid"));
    EXPECT_EQ(msg->link, u.link) << "one link";
  }
}

TEST_F(CMsgCmderTest, RefusalsAndErrorCodes) {
  CMsgItem missing;
  missing.AddAttach(dir_.file("gone.txt"), "", "");
  EXPECT_EQ(0, send(missing));
  EXPECT_EQ(0u, peer_.acceptedLinks()) << "refused before anything is sent";

  // The two parameters differ so that the test shows which one is taken as the error code; for MSG
  // it is 905, not 7.
  peer_.on("MSG", TextPeer::answer([](const TextPeer::Request&) { return TextPeer::reply("ERR", {"905", "7"}); }));
  CMsgItem plain;
  int32_t error = -1;
  EXPECT_EQ(0, send(plain, &error));
  EXPECT_EQ(905, error) << "parameter 0 for MSG";

  // MSG has to succeed again, as no UPF is sent without its answer.
  peer_.on("MSG", TextPeer::answer([](const TextPeer::Request&) {
    return TextPeer::reply("MSG", {"M1"}, {{"SCmderID", "S9"}});
  }));
  peer_.on("UPF", TextPeer::answer([](const TextPeer::Request&) { return TextPeer::reply("ERR", {"0", "413"}); }));
  CMsgItem withFile;
  withFile.AddAttach(dir_.write("c.txt", "c"), "", "");
  EXPECT_EQ(0, send(withFile, &error));
  EXPECT_EQ(413, error) << "parameter 1 for UPF";

  peer_.on("MSG", TextPeer::raw("MSG\n\n"));
  EXPECT_EQ(0, send(plain, &error)) << "no message id";
  // The peer reported no error here, so the new sender's 0 replaces the 413 left in the variable.
  EXPECT_EQ(0, error);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
