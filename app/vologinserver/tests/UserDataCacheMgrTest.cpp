// The user data cache: its records, the status document (and that values a
// client controls cannot change its structure), and the routing tables.
#include "UserDataCacheMgr.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "wexnetio/TcpConnection.h"
#include "wexutils/TinyXml.h"

using namespace TorvikServer::VOLoginServer;
using TorvikServer::WexNetIO::TcpConnection;
using TorvikServer::WexNetIO::TcpConnectionPtr;
using TorvikServer::WexUtils::TiXmlDocument;
using TorvikServer::WexUtils::TiXmlElement;

namespace {

// The fixture shares one process-wide cache with the other tests, so it is cleared before and
// after each test. A tenant or user left behind would appear in the exact documents that the next
// test compares.
class UserDataCacheMgrTest : public ::testing::Test {
 protected:
  UserDataCacheMgrTest() : cache_(UserDataCacheMgr::instance()) { cache_.clearForTest(); }
  ~UserDataCacheMgrTest() override { cache_.clearForTest(); }

  // Sets just the status and login time. The texts not set here come out as empty attributes, and
  // the default 42 is what the tests look for as s6.
  static PlatformSession session(const std::string& status, int64_t loginTime = 42) {
    PlatformSession s;
    s.status = status;
    s.loginTime = loginTime;
    return s;
  }

  // A connection serves as an identity here: io_ is never run, so nothing is sent or received. The
  // id matters, because RemoveConnectionRoutes is later given an id and not the pointer.
  TcpConnectionPtr connection(const std::string& id) {
    return std::make_shared<TcpConnection>(io_, id, true, TorvikServer::WexNetIO::kHandlerTypePassive);
  }

  // The string starts with other text, so an exact comparison also shows that BuildUserStatusXml
  // replaces what it is given and does not append to it.
  std::string document() {
    std::string out = "garbage";
    cache_.BuildUserStatusXml(out);
    return out;
  }

  // Members are destroyed after the destructor's body, so io_ still exists while the cache is
  // being cleared there.
  boost::asio::io_context io_;
  UserDataCacheMgr& cache_;
};

TEST_F(UserDataCacheMgrTest, EmptyCacheGivesAnEmptyList) { EXPECT_EQ(document(), "<l></l>"); }

TEST_F(UserDataCacheMgrTest, DocumentHoldsShortAndLongPlatformElements) {
  PlatformSession pc = session("1", 100);
  pc.statusDesc = "busy";
  pc.mac = "M1";
  pc.ip = "10.0.0.1";
  pc.clientVersion = "7.1";
  pc.serverName = "not written";
  // Neither the push pair given for platform "1" nor serverName may reach the document: the short
  // element ends at s7, while the one for "5" goes on with P5 and B5 as s8 and s9.
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "1", pc, PushInfo{"ignored", "ignored"});
  PlatformSession mob = session("1", 200);
  mob.keepOnDisconnect = 1;
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "5", mob, PushInfo{"P5", "B5"});
  EXPECT_EQ(document(),
            "<l><s s1=\"T1\"><u s1=\"U1\" s2=\"Ann\">"
            "<p s1=\"1\" s2=\"1\" s3=\"busy\" s4=\"M1\" s5=\"10.0.0.1\" s6=\"100\" s7=\"7.1\" />"
            "<p s1=\"5\" s2=\"1\" s3=\"\" s4=\"\" s5=\"\" s6=\"200\" s7=\"\" s8=\"P5\" s9=\"B5\" "
            "s10=\"1\" s11=\"0\" />"
            "</u></s></l>");
}

TEST_F(UserDataCacheMgrTest, MobileEntryWithoutPushInformationHasEmptyPushAttributes) {
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "4", session("1"), PushInfo{"P4", "B4"});
  // A record set whole stores no push information for "5".
  UserDataCachePtr u = cache_.GetUserData("U1@T1");
  ASSERT_TRUE(u);
  // The entry goes into a copy and is stored by SetUserData, which takes no PushInfo, so "5"
  // exists without any having been given for it.
  u->platforms.emplace("5", session("1"));
  cache_.SetUserData("U1@T1", u);
  const std::string doc = document();
  EXPECT_NE(doc.find("s1=\"4\" s2=\"1\" s3=\"\" s4=\"\" s5=\"\" s6=\"42\" s7=\"\" s8=\"P4\" s9=\"B4\""),
            std::string::npos);
  // Push information belongs to one platform: "5" must show empty s8 and s9 and not borrow P4 and
  // B4 from the same user's entry "4".
  EXPECT_NE(doc.find("s1=\"5\" s2=\"1\" s3=\"\" s4=\"\" s5=\"\" s6=\"42\" s7=\"\" s8=\"\" s9=\"\""),
            std::string::npos);
}

TEST_F(UserDataCacheMgrTest, OfflineEntries) {
  // The only platform going offline removes the user; its tenant stays listed.
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "1", session("1"), PushInfo{});
  // Status "0" drops entry "1". No other platform is left, so the whole record goes, and the empty
  // name passed here does not matter.
  cache_.UpdatePlatformSession("U1", "", "T1", "1", session("0"), PushInfo{});
  EXPECT_FALSE(cache_.GetUserData("U1@T1"));
  EXPECT_EQ(document(), "<l><s s1=\"T1\"></s></l>");

  // An offline entry for a user not cached is stored.
  cache_.UpdatePlatformSession("U2", "Bob", "T2", "6", session("0"), PushInfo{});
  // The same status "0" that removed U1 creates a record here, because U2 had none before: the
  // update is neither ignored nor treated as a removal.
  const UserDataCachePtr u2 = cache_.GetUserData("U2@T2");
  ASSERT_TRUE(u2);
  ASSERT_EQ(u2->platforms.count("6"), 1u);
  EXPECT_EQ(u2->platforms.at("6").status, "0");

  // Push information outlives the entry it came with.
  cache_.UpdatePlatformSession("U3", "Cy", "T3", "1", session("1"), PushInfo{});
  cache_.UpdatePlatformSession("U3", "Cy", "T3", "4", session("1"), PushInfo{"P", "B"});
  cache_.UpdatePlatformSession("U3", "Cy", "T3", "4", session("0"), PushInfo{});
  UserDataCachePtr u3 = cache_.GetUserData("U3@T3");
  ASSERT_TRUE(u3);
  EXPECT_EQ(u3->platforms.count("4"), 0u);
  u3->platforms.emplace("4", session("1"));
  cache_.SetUserData("U3@T3", u3);
  // P and B can come only from the earlier login on "4": the offline update passed an empty
  // PushInfo and the entry put back carries none.
  EXPECT_NE(document().find("s8=\"P\" s9=\"B\""), std::string::npos);
}

TEST_F(UserDataCacheMgrTest, LaterLoginKeepsNameAndOtherEntries) {
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "1", session("1"), PushInfo{});
  // The second login brings another name for a user already cached. The first name wins, and "4"
  // is added beside "1", giving two platforms.
  cache_.UpdatePlatformSession("U1", "Other", "T1", "4", session("1"), PushInfo{});
  const UserDataCachePtr u = cache_.GetUserData("U1@T1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->userName, "Ann");
  EXPECT_EQ(u->platforms.size(), 2u);
}

TEST_F(UserDataCacheMgrTest, CopiesAreIndependentUntilStored) {
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "1", session("1"), PushInfo{});
  UserDataCachePtr copy = cache_.GetUserData("U1@T1");
  // GetUserData hands out a deep copy, platforms included, so the cache still answers "1" until
  // SetUserData replaces the record with the changed copy.
  copy->platforms["1"].status = "3";
  EXPECT_EQ(cache_.GetUserData("U1@T1")->platforms["1"].status, "1");
  cache_.SetUserData("U1@T1", copy);
  EXPECT_EQ(cache_.GetUserData("U1@T1")->platforms["1"].status, "3");
  cache_.RemoveUserData("U1@T1");
  EXPECT_FALSE(cache_.GetUserData("U1@T1"));
  EXPECT_EQ(document(), "<l><s s1=\"T1\"></s></l>");
}

TEST_F(UserDataCacheMgrTest, ModifyUserDataChangesInOneStepAndRemovesEmptyRecords) {
  // The result tells whether the user was cached. For an unknown key the callback must not run at
  // all, which FAIL() inside it would report.
  EXPECT_FALSE(cache_.ModifyUserData("NOBODY@T", [](UserDataCache&) { FAIL(); }));
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "1", session("1"), PushInfo{});
  cache_.UpdatePlatformSession("U1", "Ann", "T1", "6", session("1"), PushInfo{});
  // The callback gets the cached record itself, so the new status is visible without a SetUserData
  // call.
  EXPECT_TRUE(cache_.ModifyUserData("U1@T1", [](UserDataCache& u) { u.platforms["6"].status = "2"; }));
  EXPECT_EQ(cache_.GetUserData("U1@T1")->platforms["6"].status, "2");
  // True here although the record is gone afterwards: the callback did run, and a record it leaves
  // without platforms is then removed.
  EXPECT_TRUE(cache_.ModifyUserData("U1@T1", [](UserDataCache& u) { u.platforms.clear(); }));
  EXPECT_FALSE(cache_.GetUserData("U1@T1"));
  EXPECT_EQ(document(), "<l><s s1=\"T1\"></s></l>");
}

// Every value of the document may come from a client (status description,
// MAC, client version, user name): none may add or end an element.
TEST_F(UserDataCacheMgrTest, ClientValuesAreEscapedInTheDocument) {
  // Unescaped, the first quote would end the attribute and "/>" the element, and a second user
  // EVIL would follow. The tab and line feed at the end check that white space in a value survives
  // too.
  const std::string hostile = "\"/><u s1=\"EVIL\"><p s1='x' & </u></s></l>\t\n";
  PlatformSession s = session("1");
  s.statusDesc = hostile;
  s.mac = "a<b>c&d";
  s.clientVersion = "it's";
  cache_.UpdatePlatformSession("U1", hostile, "T1", "1", s, PushInfo{});
  const std::string doc = document();

  TiXmlDocument xml;
  // The document is parsed back and not compared as text, since what counts is the structure and
  // the values a reader gets from it.
  xml.Parse(doc.c_str());
  ASSERT_FALSE(xml.Error()) << doc;
  const TiXmlElement* l = xml.RootElement();
  ASSERT_TRUE(l);
  const TiXmlElement* t = l->FirstChildElement("s");
  ASSERT_TRUE(t);
  // An element slipped in through a value would show up as a sibling, so tenant, user and platform
  // are each checked to be alone at their level.
  EXPECT_FALSE(t->NextSiblingElement());
  const TiXmlElement* u = t->FirstChildElement("u");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->NextSiblingElement());
  EXPECT_STREQ(u->Attribute("s1"), "U1");
  // The parsed value must equal the input to the last character, so escaping may not drop or
  // replace anything.
  EXPECT_EQ(std::string(u->Attribute("s2")), hostile);
  const TiXmlElement* p = u->FirstChildElement("p");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->NextSiblingElement());
  EXPECT_EQ(std::string(p->Attribute("s3")), hostile);
  EXPECT_STREQ(p->Attribute("s4"), "a<b>c&d");
  EXPECT_STREQ(p->Attribute("s7"), "it's");
}

TEST_F(UserDataCacheMgrTest, ScanCodesAndFileRoutes) {
  const TcpConnectionPtr a = connection("{A}");
  const TcpConnectionPtr b = connection("{B}");
  cache_.SetScanCodeConnection("C1", a);
  // A connection waits with one code at a time: C2 displaces C1 on the same connection, while C3
  // on the other one leaves C2 alone.
  cache_.SetScanCodeConnection("C2", a);
  cache_.SetScanCodeConnection("C3", b);
  EXPECT_FALSE(cache_.GetScanCodeConnection("C1"));
  EXPECT_EQ(cache_.GetScanCodeConnection("C2"), a);
  cache_.RemoveScanCode("C2");
  EXPECT_FALSE(cache_.GetScanCodeConnection("C2"));

  cache_.SetFileRoute("{B}", b);
  // This key names {B} but leads to connection a, which sets apart removal by key from removal by
  // connection.
  cache_.SetFileRoute("Edge{B}", a);
  EXPECT_EQ(cache_.GetFileRoute("Edge{B}"), a);
  cache_.RemoveFileRoute("Edge{B}");
  EXPECT_FALSE(cache_.GetFileRoute("Edge{B}"));
  // Put back so that the removal below finds both forms of the key. "Edge{B}" must go although a
  // is not the connection that is gone, and C3 must go because it waits on b.
  cache_.SetFileRoute("Edge{B}", a);

  // A connection that is gone leaves no route and no waiting code behind.
  cache_.RemoveConnectionRoutes("{B}");
  EXPECT_FALSE(cache_.GetFileRoute("{B}"));
  EXPECT_FALSE(cache_.GetFileRoute("Edge{B}"));
  EXPECT_FALSE(cache_.GetScanCodeConnection("C3"));
}

TEST_F(UserDataCacheMgrTest, LoginInformation) {
  UserLoginInfox out;
  out.userName = "unchanged";
  EXPECT_FALSE(cache_.GetUserLoginInfo("U1", out));
  // A failed lookup leaves the caller's object as it was.
  EXPECT_EQ(out.userName, "unchanged");

  auto first = std::make_shared<UserLoginInfox>();
  first->userId = "U1";
  first->ssid = "T1";
  first->loginFlag = "4096";
  cache_.SetUserLoginInfo(first);
  // A separate object, so the new ssid can reach the cache only through SetUserLoginInfo. It has
  // the same userId as the first and therefore replaces it.
  auto second = std::make_shared<UserLoginInfox>(*first);
  second->ssid = "T2";
  cache_.SetUserLoginInfo(second);
  ASSERT_TRUE(cache_.GetUserLoginInfo("U1", out));
  EXPECT_EQ(out.ssid, "T2");
  EXPECT_EQ(out.loginFlag, "4096");
  // A successful lookup overwrites the whole object: the stored record has no name, so "unchanged"
  // is gone as well.
  EXPECT_EQ(out.userName, "");
}

}  // namespace
