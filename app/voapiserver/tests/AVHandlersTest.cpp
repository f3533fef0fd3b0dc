/*
 * Tests two rules behind the audio/video handlers: how port text becomes a 16-bit number, and when
 * the peer guard lets one endpoint's data be relayed to another. The guard cases run in order on
 * one object, since each noted sender and each permitted send changes the later answers.
 */
#include "AVHandlers.h"

#include <gtest/gtest.h>

#include "AvPeerGuard.h"

namespace {

using namespace TorvikServer::VoApiServer;
using Endpoint = AvPeerGuard::Endpoint;

TEST(AVHandlers, ToPortRule) {
  struct Row {
    const char* text;
    bool ok;
    uint16_t port;
  };
  // A sign is accepted and a negative value wraps, so "-1" gives 65535, while 65536 and above are
  // refused instead of wrapped.
  const Row rows[] = {{"4000", true, 4000}, {"+4000", true, 4000}, {"-1", true, 65535},
                      {"-0", true, 0},      {"0", true, 0},        {"65535", true, 65535},
                      {"70000", false, 0},  {"65536", false, 0},   {"", false, 0},
                      {"-", false, 0},      {"12a", false, 0},     {" 12", false, 0}};
  for (const Row& r : rows) {
    uint16_t port = 1;
    EXPECT_EQ(r.ok, AvHandler::readPort(r.text, port)) << r.text;
    if (r.ok) {
      EXPECT_EQ(r.port, port) << r.text;
    }
  }
}

TEST(AvPeerGuard, RelaysOnlyToRecentSendersAndWithinTheRate) {
  AvPeerGuard guard;
  guard.configure(std::chrono::seconds(300), 3);
  Endpoint a, b, c;
  ASSERT_TRUE(AvPeerGuard::endpointOf("10.0.0.1", 5000, a));
  ASSERT_TRUE(AvPeerGuard::endpointOf("10.0.0.2", 6000, b));
  ASSERT_TRUE(AvPeerGuard::endpointOf("10.0.0.3", 7000, c));
  EXPECT_FALSE(AvPeerGuard::endpointOf("not-an-address", 1, c));
  guard.noteSender(a);
  EXPECT_FALSE(guard.allowSend(a, b)) << "b never sent anything";
  guard.noteSender(b);
  EXPECT_TRUE(guard.knownPeer(b));
  Endpoint otherPort;
  ASSERT_TRUE(AvPeerGuard::endpointOf("10.0.0.2", 6001, otherPort));
  EXPECT_FALSE(guard.knownPeer(otherPort)) << "the port counts";
  // With a limit of 3, a gets exactly three sends: neither its earlier refusal nor c's send in
  // between is charged to it.
  EXPECT_TRUE(guard.allowSend(a, b));
  EXPECT_TRUE(guard.allowSend(c, c)) << "an answer to the sender needs no introduction";
  EXPECT_TRUE(guard.allowSend(a, b));
  EXPECT_TRUE(guard.allowSend(a, b));
  EXPECT_FALSE(guard.allowSend(a, b)) << "the fourth from one source within a second";

  AvPeerGuard stale;
  // With a window of zero seconds, even a sender noted just now is already too old.
  stale.configure(std::chrono::seconds(0), 0);
  stale.noteSender(b);
  EXPECT_FALSE(stale.knownPeer(b));
}

}  // namespace
