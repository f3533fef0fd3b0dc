/*
 * Runs a CADSyncSession against a scripted peer on the local machine, from the state before login
 * to the state after the server is gone. The steps build on each other: the later calls need the
 * login made earlier, and the peer is stopped only once the login checks are done. A network
 * failure shows in the out value, with S_OK as the result code, while a wrong argument gives
 * S_FALSE.
 */
#include "CADSyncSession.h"

#include <gtest/gtest.h>

#include "CWexLoginInfo.h"
#include "WexComSettings.h"
#include "net/TextPeer.h"

namespace TorvikServer {
namespace WexCom {
namespace {

using wextest::TextPeer;

TEST(CADSyncSession, LoginPortsForeignObjectsAndAnUnreachableServer) {
  setTimeouts(2000, 2000);
  TextPeer peer;
  peer.on("DUSE", TextPeer::raw("DUSE OK 5 x Li\nroles:r\n\n"));
  CADSyncSession s;
  Variant r;
  EXPECT_EQ(S_OK, s.Invoke(u"GetRootInfo", {}, &r));
  EXPECT_FALSE(r.asObject()) << "no root list before a login";
  auto info = std::make_shared<CWexLoginInfo>();
  info->Invoke(u"Server", {u"127.0.0.1"});
  // No port was set, so the link takes 6081, where the peer is not listening; the login answers 0.
  EXPECT_EQ(S_OK, s.Invoke(u"Login", {Variant(DispatchPtr(info))}, &r));
  EXPECT_EQ(0, r.asLong());
  EXPECT_EQ(6081, s.link().serverPort);
  info->Invoke(u"ServerPort", {static_cast<int32_t>(peer.port())});
  EXPECT_EQ(S_OK, s.Invoke(u"Login", {Variant(DispatchPtr(info))}, &r));
  EXPECT_EQ(1, r.asLong());
  EXPECT_EQ("r", s.link().roles);
  Variant first, second;
  s.Invoke(u"GetRootInfo", {}, &first);
  s.Invoke(u"GetRootInfo", {}, &second);
  EXPECT_TRUE(first.asObject());
  // Both calls give the same object, so the root list is not built anew per call.
  EXPECT_EQ(first.asObject(), second.asObject());

  EXPECT_EQ(S_FALSE, s.Invoke(u"Login", {Variant(DispatchPtr(std::make_shared<CADSyncSession>()))}, &r));
  EXPECT_EQ(0, r.asLong());
  // The one DUSE counted is that of the successful login.
  EXPECT_EQ(1u, peer.count("DUSE")) << "nothing sent for a foreign object";

  Variant untouched(u"u");
  // An empty argument leaves the out value alone, unlike the failed Login above, which sets 0.
  EXPECT_EQ(S_FALSE, s.Invoke(u"DoCmd", {Variant()}, &untouched));
  EXPECT_EQ(u"u", untouched.asString());

  peer.stop();
  EXPECT_EQ(S_OK, s.Invoke(u"RemoveFolderByID", {1, 2, 0}, &r));
  EXPECT_EQ(0, r.asLong());
  EXPECT_EQ(S_OK, s.Invoke(u"ListDirByID", {1, 2, 0}, &r));
  EXPECT_EQ(Variant::Type::Object, r.type());
  EXPECT_FALSE(r.asObject());
  EXPECT_EQ(S_OK, s.Invoke(u"GetFileAttrib", {1, 2}, &r));
  EXPECT_EQ(u"", r.asString());
  EXPECT_EQ(S_OK, s.Invoke(u"ListMyRootInfo", {}, &r));
  EXPECT_EQ(0, r.asLong());
  EXPECT_EQ(S_OK, s.Invoke(u"DoCmd", {Variant(DispatchPtr(std::make_shared<CADSyncSession>()))}, &r));
  Variant word(u"x");
  r.asObject()->Invoke(u"CmdName", {}, &word);
  EXPECT_EQ(u"", word.asString()) << "no reply: an empty command";
  EXPECT_EQ(S_OK, s.Invoke(u"GetLastErrorCode", {}, &r));
  EXPECT_EQ(0, r.asLong());
  // Time-outs are process-wide, so the defaults are put back for other tests.
  setTimeouts(10000, 60000);
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
