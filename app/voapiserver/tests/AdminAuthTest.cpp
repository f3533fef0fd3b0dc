/*
 * Tests how administrator passwords are stored and checked. The first tests use the static helpers
 * that make, recognise and compare stored values; the last drives one AdminAuth object through its
 * cache and its per-address failure limit. The steps there depend on their order, because failures
 * add up in the shared object.
 */
#include "AdminAuth.h"

#include <gtest/gtest.h>

namespace {

using namespace TorvikServer;
using VoApiServer::AdminAuth;

WexCommon::SysAdminItemPtr admin(const std::string& login, const std::string& pwd) {
  auto a = std::make_shared<WexCommon::SysAdminItem>();
  a->userLogin = login;
  a->userPwd = pwd;
  return a;
}

TEST(AdminAuth, StoredFormRoundTrip) {
  const std::string stored = AdminAuth::makeStored("right horse", 1000);
  // A search pinned to position 0 is a starts-with test, so scheme and iteration count must lead
  // the stored text.
  EXPECT_EQ(0u, stored.rfind("pbkdf2-sha256$1000$", 0)) << stored;
  EXPECT_TRUE(AdminAuth::isStoredForm(stored));
  EXPECT_TRUE(AdminAuth::matches(stored, "right horse", false));
  EXPECT_FALSE(AdminAuth::matches(stored, "right horsE", true));
  EXPECT_NE(stored, AdminAuth::makeStored("right horse", 1000)) << "a fresh salt each time";
  // Each value has the right prefix but a malformed field, such as a count of 0 or "x", and must
  // be refused.
  for (const char* broken : {"pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$x$AAAA$AAAA",
                             "pbkdf2-sha256$10$!!$AAAA", "pbkdf2-sha256$10$AAAAAAAAAAAAAAAAAAAAAA==$AAAA"})
    EXPECT_FALSE(AdminAuth::matches(broken, "x", true)) << broken;
}

TEST(AdminAuth, ClearValuesMatchOnlyWhenAllowed) {
  EXPECT_TRUE(AdminAuth::matches("plain", "plain", true));
  EXPECT_FALSE(AdminAuth::matches("plain", "plain", false));
  EXPECT_FALSE(AdminAuth::matches("plain", "plai", true));
  // An empty stored value never matches, not even an empty password with clear values allowed.
  EXPECT_FALSE(AdminAuth::matches("", "", true));
  EXPECT_EQ(1u, AdminAuth::countClear({admin("a", "plain"), admin("b", AdminAuth::makeStored("x", 10))}));
}

TEST(AdminAuth, ChecksAndTheFailureLimitPerAddress) {
  AdminAuth auth;
  AdminAuth::Policy policy;
  policy.failureLimit = 3;
  auth.setPolicy(policy);
  const auto a = admin("root", AdminAuth::makeStored("pw", 1000));
  EXPECT_TRUE(auth.check(a, "pw", "10.0.0.1"));
  EXPECT_TRUE(auth.check(a, "pw", "10.0.0.1")) << "from the cache";
  // A missing administrator counts as a failure as well: this one and the two bad passwords below
  // reach the limit of 3.
  EXPECT_FALSE(auth.check(nullptr, "pw", "10.0.0.1"));
  EXPECT_FALSE(auth.check(a, "bad", "10.0.0.1"));
  EXPECT_FALSE(auth.check(a, "bad", "10.0.0.1"));
  EXPECT_TRUE(auth.throttled("10.0.0.1"));
  EXPECT_FALSE(auth.check(a, "pw", "10.0.0.1")) << "refused without a check";
  EXPECT_TRUE(auth.check(a, "pw", "10.0.0.2")) << "other addresses are not affected";

  // A changed password is not answered from the memory of the old one.
  const auto changed = admin("root", AdminAuth::makeStored("new", 1000));
  // Uses a new address because the first one is throttled and would be refused whatever the
  // password. One failure stays below the limit, so the next check still runs.
  EXPECT_FALSE(auth.check(changed, "pw", "10.0.0.3"));
  EXPECT_TRUE(auth.check(changed, "new", "10.0.0.3"));

  AdminAuth::Policy shortWindow;
  // With a limit of 1, the single failure below would throttle the address if it still counted.
  shortWindow.failureLimit = 1;
  shortWindow.failureWindow = std::chrono::seconds(0);
  auth.setPolicy(shortWindow);
  EXPECT_FALSE(auth.check(a, "bad", "10.0.0.4"));
  EXPECT_FALSE(auth.throttled("10.0.0.4")) << "failures older than the window do not count";
}

}  // namespace
