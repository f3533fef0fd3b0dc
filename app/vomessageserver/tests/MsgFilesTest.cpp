/*
 * Checks the header sets written to stored message files, for one-to-one and for mass messages,
 * and the send date that goes with them. One sample request feeds both builders; the results are
 * compared as a saved file, as a map, or as the text made from the map. The two differ on purpose:
 * the one-to-one form picks its headers and puts the ids in upper case, the mass form keeps the
 * request's headers and ids as received.
 */
#include "MsgFiles.h"

#include <string>

#include <gtest/gtest.h>

#include "common/MessageStore.h"
#include "common/StorePaths.h"
#include "core/TempDir.h"

using namespace TorvikServer::VOMessageServer;
using TorvikServer::WexCommon::MessageStore;
using TorvikServer::WexCommon::MsgHeaders;
using TorvikServer::WexNetIO::RequestBuffer;

namespace {

// Carries a password header on purpose, so that the tests can show it stays out of the stored
// text.
RequestBuffer sendRequest(const std::string& type) {
  RequestBuffer r;
  r.command_ = 601;
  r.params_ = {"u2@t1", "Bob"};
  r.headers_ = {{"_ssid_", "t1"},          {"_userid_", "u1"},      {"_username_", "Alice"},
                {"_platform_", "1"},       {"msgtype", type},       {"msgflag", "0"},
                {"subject", "50% off"},    {"content-type", "text"}, {"content-length", "5"},
                {"msgid", "M1"},           {"extdata", ""},          {"password", "secret"}};
  r.content_ = "hello";
  return r;
}

TEST(MsgFiles, OneToOneFile) {
  wextest::TempDir dir("msgfiles");
  const MessageStore store(dir.path());
  const RequestBuffer r = sendRequest("1");
  const std::string folder = "T1/message/20240131";
  ASSERT_TRUE(store.SaveMsgFile(folder, "M1", OneToOneMsgFileHeaders(r, "u2;Bob", "1706659200000000"),
                                r.content_));
  // Headers come sorted by name, then an empty line and the body with a line end. In the subject
  // "50% off" the percent sign is doubled and the space becomes %20, which gives "50%%%20off".
  EXPECT_EQ(
      "content-length: 5\n"
      "content-type: text\n"
      "msgflag: 0\n"
      "msgtype: 1\n"
      "receive-users: u2;Bob\n"
      "senddate: 1706659200000000\n"
      "senderid: U1\n"
      "sendername: Alice\n"
      "senderssid: T1\n"
      "subject: 50%%%20off\n"
      "\n"
      "hello\n",
      wextest::readFile(dir.file("T1/message/20240131/M1.msg")));
  // Type 3 keeps no receivers.
  const MsgHeaders h = OneToOneMsgFileHeaders(sendRequest("3"), "u2;Bob", "1");
  EXPECT_EQ("", h.at("receive-users"));
}

TEST(MsgFiles, MassFile) {
  RequestBuffer r = sendRequest("1");
  r.command_ = 605;
  // The client's own platform value must not survive: the builder empties it, and the text then
  // has no such line.
  r.headers_["platform"] = "client text";
  r.headers_["x-client"] = "kept";
  r.headers_["_recv_users_"] = "u2;Bob|u3;Carol";
  const MsgHeaders h = MassMsgFileHeaders(r, "u2;Bob|u3;Carol", "t1/message/20240131", "9");
  EXPECT_EQ("t1", h.at("senderssid")) << "as received";
  EXPECT_EQ("u1", h.at("senderid"));
  EXPECT_EQ("Alice", h.at("sendername"));
  EXPECT_EQ("", h.at("platform"));
  EXPECT_EQ("u2;Bob|u3;Carol", h.at("receive-users"));
  EXPECT_EQ("t1/message/20240131", h.at("datapath"));
  EXPECT_EQ("9", h.at("senddate"));
  EXPECT_EQ("kept", h.at("x-client")) << "every header of the request";
  std::string text;
  TorvikServer::WexCommon::AppendMsgHeaders(text, h);
  EXPECT_EQ(std::string::npos, text.find("password")) << text;
  EXPECT_EQ(std::string::npos, text.find("_recv_users_"));
  EXPECT_EQ(std::string::npos, text.find("platform:"));
  EXPECT_EQ("", MassMsgFileHeaders(sendRequest("3"), "u2;Bob", "f", "9").at("receive-users"));
}

TEST(MsgFiles, SendDateIsNowInMicroseconds) {
  const std::string d = CurrentSendDate();
  // Microseconds since 1970 have sixteen digits from 2001 until 2286.
  EXPECT_EQ(16u, d.size()) << d;
  EXPECT_EQ(std::string::npos, d.find_first_not_of("0123456789"));
}

}  // namespace
