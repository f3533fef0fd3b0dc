// The call-signalling relay on the UDP endpoint (its port moved by
// WEX_TEST_UDP_PORT): the Parts' examples on loopback, and what is refused.
#include "ApiRig.h"

namespace apie2e {
namespace {

// A client of the relay with its own UDP port, known to the server once it
// asked for its own address.
struct Peer {
  explicit Peer(ApiRig& rig) : client(rig.udp()) {}

  // Sends the bare request and hands back the parsed answer. A test calls this on each peer that
  // is to receive relayed messages before anyone addresses it, since the relay sends nothing to an
  // address it has not heard from.
  std::optional<TextReply> ownAddress() {
    client->send("AVGOA\n\n");
    return client->read();
  }
  uint16_t port() const { return client->localPort(); }

  std::unique_ptr<TextClient> client;
};

TEST_F(ApiTest, RelaysSignallingBetweenPeersThatIntroducedThemselves) {
  START_API(listing({}));
  Peer a(rig()), b(rig());
  auto own = a.ownAddress();
  ASSERT_TRUE(own);
  EXPECT_EQ("AVGOA", own->firstLine);
  EXPECT_EQ("127.0.0.1", own->header("addr"));
  EXPECT_EQ(std::to_string(a.port()), own->header("port"));
  EXPECT_EQ(rig().udpPort, own->senderPort);
  ASSERT_TRUE(b.ownAddress());

  // Ends after one line feed, so each request can add headers of its own before the blank line
  // that closes them.
  const std::string to = "ToAddr: 127.0.0.1\nToPort: " + std::to_string(b.port()) + "\n";
  a.client->send("AVACN\n" + to + "cmdid: 7\n\n");
  auto accepted = b.client->read();
  ASSERT_TRUE(accepted);
  EXPECT_EQ("AVACN", accepted->firstLine) << "no parameters";
  EXPECT_EQ("127.0.0.1", accepted->header("toaddr"));
  EXPECT_EQ(std::to_string(b.port()), accepted->header("toport"));
  EXPECT_EQ("7", accepted->header("cmdid"));
  // The sender wrote no such header: the relay adds it on the way, as it does fromaddr and
  // fromport for AVSNS below.
  EXPECT_EQ("1", accepted->header("fromavserver"));
  EXPECT_TRUE(accepted->body.empty());

  a.client->send("AVSNS\n" + to + "content-length: 3\n\nxyz");
  auto session = b.client->read();
  ASSERT_TRUE(session);
  EXPECT_EQ("AVSNS", session->firstLine);
  EXPECT_EQ("xyz", session->body);
  EXPECT_EQ("127.0.0.1", session->header("fromaddr"));
  EXPECT_EQ(std::to_string(a.port()), session->header("fromport"));
  EXPECT_EQ("3", session->header("content-length"));

  // A bad port ends it without an answer anywhere.
  a.client->send("AVRCN\nToAddr: 127.0.0.1\nToPort: 70000\n\n");
  EXPECT_FALSE(b.client->read(Millis(300)));
  EXPECT_FALSE(a.client->read(Millis(100)));
}

TEST_F(ApiTest, ErrorAnswersAndTheDefaultHandler) {
  START_API(listing({}));
  Peer a(rig()), b(rig());
  ASSERT_TRUE(a.ownAddress());
  ASSERT_TRUE(b.ownAddress());
  // Starting empty makes the first round require an id that is not empty, and the second round one
  // that differs from the first.
  std::string ids;
  for (int i = 0; i < 2; ++i) {
    // The line without a colon is what gets the request refused. The cmdid ahead of it still comes
    // back in the error, which goes to the sender and not to the peer named in ToAddr.
    a.client->send("AVICD\nToAddr: 127.0.0.1\nToPort: " + std::to_string(b.port()) +
                   "\ncmdid: 9\nbroken line\n\n");
    auto err = a.client->read();
    ASSERT_TRUE(err);
    EXPECT_EQ("ERR 220", err->firstLine);
    EXPECT_EQ("AVICD", err->header("method"));
    EXPECT_EQ("9", err->header("cmdid"));
    EXPECT_NE(ids, err->header("scmderid")) << "a fresh id each time";
    ids = err->header("scmderid");
  }
  EXPECT_FALSE(b.client->read(Millis(200)));

  // A word the relay does not know takes its destination from these two headers, so the 220
  // arrives at b although a sent the request.
  a.client->send("HELLO\nUNKNOW_RQ_toaddr: 127.0.0.1\nUNKNOW_RQ_toport: " + std::to_string(b.port()) +
                 "\ncmdid: 3\n\n");
  auto unknown = b.client->read();
  ASSERT_TRUE(unknown);
  EXPECT_EQ("HTTP/1.1 220", unknown->firstLine);
  EXPECT_EQ("HELLO", unknown->header("method"));
  EXPECT_EQ("3", unknown->header("cmdid"));
  EXPECT_FALSE(unknown->header("scmderid").empty());
  // The same word by TCP gets nothing.
  auto tcp = rig().connect();
  tcp->send("HELLO\nUNKNOW_RQ_toaddr: 127.0.0.1\nUNKNOW_RQ_toport: " + std::to_string(b.port()) + "\n\n");
  EXPECT_FALSE(b.client->read(Millis(300)));
}

TEST_F(ApiTest, TheRelayIsNoReflector) {
  ApiRigOptions o = listing({});
  o.settings = {{"AvRateLimit", "5"}};
  START_API(o);
  // The stranger has an open port but never asks for its address, so its silence below comes from
  // the relay holding back.
  Peer a(rig()), b(rig()), stranger(rig());
  ASSERT_TRUE(a.ownAddress());
  ASSERT_TRUE(b.ownAddress());
  const std::string toStranger =
      "ToAddr: 127.0.0.1\nToPort: " + std::to_string(stranger.port()) + "\n\n";
  a.client->send("AVACN\n" + toStranger);
  a.client->send("HELLO\nUNKNOW_RQ_toaddr: 127.0.0.1\nUNKNOW_RQ_toport: " +
                 std::to_string(stranger.port()) + "\n\n");
  EXPECT_FALSE(stranger.client->read(Millis(300))) << "nothing to an address that never sent";

  // A datagram ending inside a request is not joined with the next one.
  a.client->send("AVACN\nToAddr: 127.0.0.1\n");
  // Joined to the datagram before it, this would complete a valid AVACN to b, which is known to
  // the relay. Silence at b therefore shows that the first part was discarded.
  a.client->send("ToPort: " + std::to_string(b.port()) + "\n\n");
  EXPECT_FALSE(b.client->read(Millis(300)));

  const std::string toB = "AVACN\nToAddr: 127.0.0.1\nToPort: " + std::to_string(b.port()) + "\n\n";
  for (int i = 0; i < 30; ++i) a.client->send(toB);
  // Counts until b hears nothing for 300 ms. With a limit of 5, a burst of 30 that falls across
  // two seconds can deliver 5 + 5 = 10.
  int got = 0;
  while (b.client->read(Millis(300))) ++got;
  // Without a lower bound, a relay that dropped the whole burst would pass too.
  EXPECT_GE(got, 1);
  EXPECT_LE(got, 10) << "at most the rate a second (the burst may straddle two seconds)";
  EXPECT_TRUE(wextest::waitUntil([&] { return rig().logText().find("over the rate") != std::string::npos; }));
}

}  // namespace
}  // namespace apie2e
