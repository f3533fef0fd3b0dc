// Frames to the clients of a tenant whose messages are enciphered.
#include "RigFixture.h"

namespace e2e {
namespace {

// Logs in a client of each tenant, sends one request through the organisation backend and checks
// which cipher the relayed reply carries and that it still reads back intact.
class CipherTest : public RigTest {};

TEST_F(CipherTest, RepliesCarryTheTenantsCipherWithTheInstalledKey) {
  RigOptions o;
  o.messageKey = "0123456789abcdef0123456789abcdef";
  START_RIG(o);
  struct Case {
    std::string tenant;
    int cipher;
  };
  // T1 and a tenant the server does not know both expect 0, so having a message key installed does
  // not by itself encipher replies.
  for (const Case& k : {Case{"TA", 1}, Case{"TS", 2}, Case{"T1", 0}, Case{"UNKNOWN", 0}}) {
    SCOPED_TRACE(k.tenant);
    auto c = rig().connect();
    // The client needs the same key to read the replies: the checks below compare plain text while
    // cipher_ still tells how the frame came.
    c->setMessageKey(o.messageKey);
    auto login = rig().login(*c, "10010700" + std::to_string(k.cipher), k.tenant);
    ASSERT_TRUE(login);
    EXPECT_EQ(0, login->cipher_) << "a login answer is never enciphered";
    c->send(frame(201, {"q"}, {}, {}, 91));
    auto got = rig().org->take(201);
    ASSERT_TRUE(got);
    EXPECT_EQ(0, got->request->cipher_) << "frames to backends are plain";
    rig().org->reply(*got, {"answer", "with ünïcode"}, {{"h", "v"}}, "body");
    auto r = c->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(k.cipher, r->cipher_);
    EXPECT_EQ(91u, r->sequence_);
    EXPECT_EQ((std::vector<std::string>{"answer", "with ünïcode"}), r->params_);
    EXPECT_EQ("v", header(*r, "h"));
    EXPECT_EQ("body", r->content_);
  }
}

}  // namespace
}  // namespace e2e
