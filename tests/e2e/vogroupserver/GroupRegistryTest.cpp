// The registry of the links login servers opened: each of the API server's
// group operations sends its notices on one login-server link, the servers
// taking turns from one operation to the next, past a server whose links
// closed; with none linked nothing is sent.
#include <set>

#include <gtest/gtest.h>

#include "GroupServerRig.h"

namespace groupe2e {
namespace {

class GroupRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startOrFail(rig)); }

  // A group-created operation naming the users; the API server's answer.
  RequestPtr created(const std::string& users) {
    api->send(frame(1040, {"T1", "G1", "4", "Team", "100", "owner", "T1", "Owner", "200", "50", "2"},
                    {{"Users", users}}, {}, ++sequence_));
    return next(*api, 1040);
  }

  // The receivers of the notices that reach the link within the time.
  static std::vector<std::string> receivers(FrameClient& link, std::size_t n) {
    std::vector<std::string> out;
    while (out.size() < n) {
      auto r = next(link, 803, Millis(3000));
      if (!r) break;
      out.push_back(header(*r, "_userid_"));
    }
    return out;
  }

  // Sends single notices until three in a row reach the link: the registry
  // has seen a closed link go by then.
  bool settledOn(FrameClient& link) {
    int inARow = 0;
    for (int i = 0; i < 100 && inARow < 3; ++i) {
      const std::string probe = "probe" + std::to_string(i);
      if (!created(probe)) return false;
      auto r = next(link, 803, Millis(200));
      inARow = r && header(*r, "_userid_") == probe ? inARow + 1 : 0;
    }
    return inARow == 3;
  }

  GroupServerRig rig;
  std::unique_ptr<FrameClient> api = nullptr;
  uint32_t sequence_ = 0;
};

TEST_F(GroupRegistryTest, LoginServersInTurnPastClosedOnes) {
  api = rig.api();
  auto l1 = rig.link("2", "L1");
  auto l2 = rig.link("2", "L2");
  // One operation's notices all on one link.
  ASSERT_TRUE(created("a,b"));
  auto first = receivers(*l1, 2);
  FrameClient* firstLink = l1.get();
  FrameClient* secondLink = l2.get();
  if (first.empty()) {
    first = receivers(*l2, 2);
    std::swap(firstLink, secondLink);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), first);
  // The next operations alternate between the two servers.
  for (const char* user : {"c", "d", "e", "f"}) {
    std::swap(firstLink, secondLink);
    ASSERT_TRUE(created(user));
    EXPECT_EQ(std::vector<std::string>{user}, receivers(*firstLink, 1)) << user;
  }
  EXPECT_TRUE(none(*l1, 803) && none(*l2, 803));

  // L1's link closes: everything goes to L2.
  l1->close();
  ASSERT_TRUE(settledOn(*l2));
  for (const char* user : {"g", "h", "i"}) {
    ASSERT_TRUE(created(user));
    EXPECT_EQ(std::vector<std::string>{user}, receivers(*l2, 1)) << user;
  }

  // A server that logs in again takes its turn again.
  auto l1again = rig.link("2", "L1");
  ASSERT_TRUE(created("j"));
  ASSERT_TRUE(created("k"));
  const auto back = receivers(*l1again, 1);
  const auto stayed = receivers(*l2, 1);
  ASSERT_EQ(1u, back.size());
  ASSERT_EQ(1u, stayed.size());
  EXPECT_NE(back, stayed);
}

TEST_F(GroupRegistryTest, NoLoginServerNothingSent) {
  api = rig.api();
  auto other = rig.link("3", "StatusE2E");  // a server of another type
  auto answer = created("a,b");
  ASSERT_TRUE(answer);
  EXPECT_EQ(0, answer->flag_);
  EXPECT_TRUE(none(*other, 803));
  EXPECT_TRUE(none(*api, 803)) << "the API server's link carries no notice";
}

}  // namespace
}  // namespace groupe2e
