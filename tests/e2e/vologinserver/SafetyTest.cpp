// What a client may not do: use commands before login, pass internal
// headers, or pass itself off as another area's login server; and what it
// sends is escaped in the documents the server writes.
#include "RigFixture.h"
#include "wexnetio/EdgeLogin.h"
#include "wexutils/TinyXml.h"

namespace e2e {
namespace {

// Each test starts a server with its own rig, sends frames a client has no right to send, and
// checks both ends: the answer the client reads and the frames recorded by the fake backends. The
// backend check matters because a refusal alone does not prove the frame was held back. The last
// test instead parses the status document to see a hostile header value come back as plain data.
class SafetyTest : public RigTest {};

TEST_F(SafetyTest, CommandsThatNeedALoginAreRefusedBeforeIt) {
  START_RIG();
  auto c = rig().connect();
  uint32_t seq = 300;
  for (uint16_t cmd : {201, 200, 12, 100, 129, 602, 603, 601, 405, 902, 640, 769, 768, 128, 624, 625}) {
    SCOPED_TRACE(cmd);
    c->send(frame(cmd, {"10010001", "p"}, {}, "10010002@T1", ++seq));
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(cmd, r->command_);
    EXPECT_EQ(seq, r->sequence_);
    EXPECT_EQ(1, r->flag_);
    EXPECT_EQ(std::vector<std::string>{"302"}, r->params_);
  }
  for (const auto& p : rig().peers()) {
    for (const auto& f : p.second->frames()) {
      const uint16_t cmd = f.request->command_;
      // The peers are not silent, so frames with these four commands are let through; any other
      // means a refused command was forwarded as well.
      EXPECT_TRUE(cmd == 16 || cmd == 113 || cmd == 117 || cmd == 118) << "reached a backend: " << cmd;
    }
  }
}

TEST_F(SafetyTest, SmsCodesBeforeLoginCanBeSwitchedOff) {
  RigOptions o;
  o.settings = {{"SmsCodeBeforeLogin", "0"}};
  START_RIG(o);
  auto c = rig().connect();
  c->send(frame(32, {"13800000000"}, {}, {}, 5));
  auto r = c->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::string>{"302"}, r->params_);
  // The 302 alone could have come from the organisation server; a count of zero shows the request
  // never left the login server.
  EXPECT_EQ(0u, rig().org->count(32));
}

TEST_F(SafetyTest, AClientCannotPassItselfOffAsAnotherAreasLoginServer) {
  RigOptions o;
  o.interconnect = "1";
  START_RIG(o);
  auto plain = rig().connect();
  auto wrongKey = rig().connect();
  wrongKey->send(wextest::makeEdgeLogin("Area1002", "2", "link-9", "not-the-key"));
  auto refused = wrongKey->read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(1, refused->flag_);
  EXPECT_EQ(std::vector<std::string>{"912"}, refused->params_);
  auto loggedIn = rig().loggedIn("10010500", "T1", "1");
  const std::map<std::string, std::string> claim = {
      {"ConnectionType", "LoginServer"}, {"_userid_", "10010001"}, {"_ssid_", "T1"}, {"_platform_", "1"}};
  uint32_t seq = 700;
  // The connection whose edge login failed is still open and must have gained nothing by trying:
  // it gets the same 302 as one that never tried.
  for (FrameClient* c : {plain.get(), wrongKey.get()}) {
    for (uint16_t cmd : {601, 603, 405, 768, 771, 802}) {
      SCOPED_TRACE(cmd);
      c->send(frame(cmd, {"10010001", "x"}, claim, "10010002@T1", ++seq));
      auto r = c->read();
      ASSERT_TRUE(r);
      EXPECT_EQ(cmd, r->command_);
      EXPECT_EQ(std::vector<std::string>{"302"}, r->params_);
    }
  }
  // A logged-in client's 802 is refused too; its 771 is ignored.
  loggedIn->send(frame(802, {"1", "10010001", "T1"}, claim, {}, ++seq));
  auto r = loggedIn->read();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::vector<std::string>{"302"}, r->params_);
  loggedIn->send(frame(771, {"1"}, claim, {}, ++seq));
  EXPECT_TRUE(quiet(*loggedIn));
  for (FakePeer* p : {rig().status.get(), rig().msg.get(), rig().group.get()}) {
    for (const auto& f : p->frames()) {
      const uint16_t cmd = f.request->command_;
      // The login of 10010500 may put a 771 of its own here, so a 771 counts as forwarded only
      // when it names the claimed user 10010001.
      EXPECT_FALSE(cmd == 601 || cmd == 603 || cmd == 405 || cmd == 768 || cmd == 802 ||
                   (cmd == 771 && header(*f.request, "_userid_") == "10010001"))
          << "reached a backend: " << cmd;
    }
  }
}

TEST_F(SafetyTest, ClientValuesAreEscapedInTheStatusDocument) {
  RigOptions o;
  o.statusLoginHeaders = {{"syncstatus", "1"}};
  START_RIG(o);
  // Written unescaped into a double-quoted attribute, this would end the attribute and its element
  // and open a u element of the client's making.
  const std::string mac = "\"/><u s1=\"evil\" s2=\"<&>";
  auto c = rig().loggedIn("10010600", "T1", "1", {{"macaddr", mac}});
  ASSERT_TRUE(rig().status->waitCount(771, 1));
  // New status links answer the edge login with syncstatus: the server
  // sends its status document.
  const RequestPtr sync = rig().nextStatusDocument();
  ASSERT_TRUE(sync);
  // Read as it came: a document this short travels plain, while one over 4000 bytes would need
  // uncompressing first.
  const std::string body = sync->content_;
  ASSERT_NE(std::string::npos, body.find("10010600")) << body;
  TiXmlDocument doc;
  doc.Parse(body.c_str());
  ASSERT_FALSE(doc.Error()) << body;
  const TiXmlElement* root = doc.RootElement();
  ASSERT_TRUE(root);
  int users = 0;
  std::string seenMac;
  for (const TiXmlElement* s = root->FirstChildElement("s"); s; s = s->NextSiblingElement("s"))
    for (const TiXmlElement* u = s->FirstChildElement("u"); u; u = u->NextSiblingElement("u")) {
      ++users;
      // Attribute() returns null when s4 is absent, and a std::string must not be built from null.
      if (const TiXmlElement* p = u->FirstChildElement("p")) seenMac = p->Attribute("s4") ? p->Attribute("s4") : "";
    }
  EXPECT_EQ(1, users) << body;
  // The parser decodes entities, so the value must equal the raw header, neither cut short nor
  // escaped twice.
  EXPECT_EQ(mac, seenMac) << body;
}

}  // namespace
}  // namespace e2e
