// The administrators: stored and clear passwords, the throttle per address,
// the periodic reading of sys_admin, and secrets kept out of the log.
#include "ApiRig.h"

namespace apie2e {
namespace {

TEST_F(ApiTest, ClearPasswordsMatchWithAWarningUnlessRefused) {
  ApiRigOptions o = listing({"4"});
  o.adminStored = false;
  START_API(o);
  auto c = rig().connect();
  EXPECT_EQ("200", status(post(*c, Call("1028"))));
  EXPECT_NE(std::string::npos, rig().logText().find("1 administrator(s) in sys_admin keep the password in the clear"));
  // start() builds a rig only when rig_ is empty, so without this reset the second START_API would
  // start the first rig again and ignore the refuse options.
  rig_.reset();

  ApiRigOptions refuse = listing({"4"});
  refuse.adminStored = false;
  refuse.settings = {{"AdminClearPasswords", "0"}};
  START_API(refuse);
  auto d = rig().connect();
  EXPECT_EQ("912", status(post(*d, Call("1028"))));
}

TEST_F(ApiTest, TooManyFailuresFromOneAddressAreRefusedWithoutACheck) {
  START_API(listing({"4"}));
  auto c = rig().connect();
  Call wrong("1028");
  wrong.password = "guess";
  // AdminFailureLimit is left unset here, so the server's own default applies. A wrong password
  // and a throttled address both answer 912; only the eleventh call, with the right password,
  // tells them apart.
  for (int i = 0; i < 10; ++i) EXPECT_EQ("912", status(post(*c, wrong))) << i;
  EXPECT_EQ("912", status(post(*c, Call("1028")))) << "the right password from the same address";
  EXPECT_EQ(std::string::npos, rig().logOf("voorgserver").find("nMethod=1028")) << "nothing was forwarded";
}

TEST_F(ApiTest, AnAdministratorRemovedFromTheTableIsRefusedAfterTheNextRead) {
  ApiRigOptions o = listing({"4"});
  // The calls that wait for the next read fail meanwhile: no throttle here.
  o.settings = {{"AdminReloadSeconds", "1"}, {"AdminFailureLimit", "0"}};
  START_API(o);
  rig().addAdmin("A2", "second", "another pass");
  auto c = rig().connect();
  EXPECT_EQ("200", status(post(*c, Call("1028"))));
  Call second("1028");
  second.login = "second";
  second.password = "another pass";
  // Posts the same call up to 40 times, 250 ms apart, so a change in sys_admin has at least 10
  // seconds to show against the one-second reload.
  auto until = [&](const Call& call, const std::string& want) {
    for (int i = 0; i < 40; ++i) {
      if (status(post(*c, call)) == want) return true;
      std::this_thread::sleep_for(Millis(250));
    }
    return false;
  };
  ASSERT_TRUE(until(second, "200")) << "an administrator added later is found";
  // A1 is the row the rig adds for the default login, the one a plain Call uses.
  rig().db.exec("DELETE FROM sys_admin WHERE USER_ID = 'A1'");
  EXPECT_TRUE(until(Call("1028"), "912"));
  // Shows that the reload dropped just the deleted row and kept the other administrator.
  EXPECT_EQ("200", status(post(*c, second)));
}

TEST_F(ApiTest, TheLogShowsNoPassword) {
  START_API(listing({"4"}));
  auto c = rig().connect();
  ASSERT_EQ("200", status(post(*c, Call("1217", {{"endata", "secret text"}, {"key", "KEY-123"}}))));
  ASSERT_EQ("200", status(post(*c, Call("1028", {{"prop", "opdate=1|user_token=TOK-9"}}))));
  // The searches for secrets prove something only once a request body is in the log.
  ASSERT_TRUE(wextest::waitUntil([&] { return rig().logText().find("HandlePOST body=") != std::string::npos; }));
  const std::string log = rig().logText();
  for (const char* secret : {kAdminPassword, "KEY-123", "secret text", "TOK-9"})
    EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
  // The masked element shows that the password's place was logged, not left out.
  EXPECT_NE(std::string::npos, log.find("<password>***</password>"));
}

}  // namespace
}  // namespace apie2e
