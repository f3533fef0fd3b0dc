/*
 * Drives CWexSyncSession through Invoke, as a late-bound caller would, and checks both the HRESULT
 * and the Variant result. The first test needs no peer, since Login only changes the stored link
 * settings. The second logs in with the port of a scripted TextPeer, so later calls exchange text
 * commands with it.
 */
#include "CWexSyncSession.h"

#include <gtest/gtest.h>

#include "CWexLoginInfo.h"
#include "WexComSettings.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

std::shared_ptr<CWexLoginInfo> loginInfo(int port) {
  auto info = std::make_shared<CWexLoginInfo>();
  info->Invoke(u"Server", {u"127.0.0.1"});
  info->Invoke(u"ServerPort", {port});
  return info;
}

TEST(CWexSyncSession, LoginStoresSettingsOnly) {
  CWexSyncSession s;
  // Seeded non-zero so that reading 0 afterwards proves Invoke wrote the result.
  Variant r(7);
  // Port 0 leaves the link at 6660, whereas 8000 below replaces it.
  EXPECT_EQ(S_OK, s.Invoke(u"Login", {Variant(DispatchPtr(loginInfo(0)))}, &r));
  EXPECT_EQ(0, r.asLong());
  EXPECT_EQ(6660, s.link().serverPort);
  EXPECT_EQ(S_OK, s.Invoke(u"Login", {Variant(DispatchPtr(loginInfo(8000)))}, &r));
  EXPECT_EQ(8000, s.link().serverPort);
  EXPECT_EQ(S_OK, s.Invoke(u"Login", {Variant()}, &r)) << "null keeps the settings";
  EXPECT_EQ(8000, s.link().serverPort);
  EXPECT_EQ(S_FALSE, s.Invoke(u"Login", {Variant(DispatchPtr(std::make_shared<CWexSyncSession>()))}, &r))
      << "a foreign object";
  EXPECT_EQ(8000, s.link().serverPort);
}

TEST(CWexSyncSession, CountsAndRemovalsTellAFailedExchangeFromAnAnswer) {
  setTimeouts(2000, 500);
  TextPeer peer;
  CWexSyncSession s;
  s.Invoke(u"Login", {Variant(DispatchPtr(loginInfo(peer.port())))});
  struct Case {
    const char16_t* method;
    std::vector<Variant> args;
    TextPeer::Action action;
    HRESULT hr;
    int32_t value;
  };
  // A result of -1 means no answer came. An ERR answer gives 0 for the count but its own code for
  // a removal, so ERR 905 yields 905.
  const std::vector<Case> cases = {
      {u"GetOnlineUsers", {}, TextPeer::raw("CUS 17\n\n"), S_OK, 17},
      {u"GetOnlineUsers", {}, TextPeer::raw("ERR 3 4\n\n"), S_FALSE, 0},
      {u"GetOnlineUsers", {}, TextPeer::close(), S_FALSE, -1},
      {u"RemoveMsgNotify", {u"m1", u"li"}, TextPeer::raw("RMG\n\n"), S_OK, 0},
      {u"RemoveMsgNotify", {u"m1", u"li"}, TextPeer::raw("ERR 905\n\n"), S_FALSE, 905},
      {u"RemoveMsgNotify", {u"m1", u"li"}, TextPeer::silent(), S_FALSE, -1},
  };
  for (const Case& c : cases) {
    // Both commands get the same action because each case sends just one of them.
    peer.on("CUS", c.action);
    peer.on("RMG", c.action);
    Variant r;
    EXPECT_EQ(c.hr, s.Invoke(c.method, c.args, &r));
    EXPECT_EQ(c.value, r.asLong());
  }
  auto cus = peer.take("CUS");
  EXPECT_EQ((std::vector<std::string>{"_ALL"}), cus->params);
  auto rmg = peer.take("RMG");
  EXPECT_EQ((std::vector<std::string>{"m1", "li"}), rmg->params);

  Variant r(5);
  EXPECT_EQ(S_FALSE, s.Invoke(u"SendMsg", {Variant()}, &r)) << "no message";
  EXPECT_EQ(0, r.asLong());
  peer.stop();
  // With the peer stopped this still returns S_OK, so only the value 0 reports the outcome.
  EXPECT_EQ(S_OK, s.Invoke(u"DownWexWebFile", {u"/a", u"/tmp/none", 0, 0}, &r));
  EXPECT_EQ(0, r.asLong());
  // The timeouts outlive the session, so they are set again for tests that follow.
  setTimeouts(10000, 60000);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
