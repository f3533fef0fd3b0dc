// When the directory queries send everything again: the sync id's time
// against now, the full-resend age and the tenant's last change.
#include "DirectoryHandlers.h"

#include <gtest/gtest.h>

namespace {

using namespace TorvikServer::VOOrgServer;

constexpr int64_t kNow = 2000000000000000LL;
constexpr int64_t kLastChange = kNow - 5000;

std::string syncAt(int64_t t) { return "d41d8cd98f00b204e9800998ecf8427e_12_" + std::to_string(t); }

TEST(DirectoryHandlers, FullResendRulesOfTreeAndUsers) {
  struct Case {
    const char* name;
    std::string syncId;
    bool asked;
    bool tree;
    bool users;
  };
  const Case cases[] = {
      {"no sync id", "", false, true, true},
      {"two fields", "abc_12", false, true, true},
      {"asked for", syncAt(kNow - 1), true, true, true},
      {"exactly the age", syncAt(kNow - kFullResendAge), false, false, false},
      {"the age and 1 us more", syncAt(kNow - kFullResendAge - 1), false, true, true},
      {"after the last change", syncAt(kLastChange + 1), false, false, false},
      {"before the last change", syncAt(kLastChange - 1), false, true, false},
      {"in the future", syncAt(kNow + 1), false, true, true},
      {"equal to now", syncAt(kNow), false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SyncTime t = ParseSyncTime(c.syncId);
    // The exact age is older than the last change here: judge it alone.
    const int64_t lastChange = c.syncId == syncAt(kNow - kFullResendAge) ? 0 : kLastChange;
    EXPECT_EQ(c.tree, TreeNeedsFullResend(c.asked, t, kNow, lastChange));
    EXPECT_EQ(c.users, UsersNeedFullResend(c.asked, t, kNow));
  }
}

}  // namespace
