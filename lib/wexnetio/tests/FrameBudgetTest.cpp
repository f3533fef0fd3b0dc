// The room for partial frames, served in the order it was waited for: a
// large frame waiting is not passed over by smaller ones taking the room as
// it comes back, and a give wakes only the waiters that now fit.
#include "FrameBudget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TorvikServer::WexNetIO::FrameBudget;

class FrameBudgetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0u, budget().used());
    budget().setLimit(1000);
  }
  void TearDown() override { budget().setLimit(FrameBudget::kDefaultLimit); }
  static FrameBudget& budget() { return FrameBudget::instance(); }
};

TEST_F(FrameBudgetTest, WaitersAreServedInTheirOrderAndOnlyThoseThatFitAreWoken) {
  std::vector<std::string> served;
  ASSERT_TRUE(budget().take(600));
  budget().waitForRoom(900, [&] { served.push_back("large"); });
  EXPECT_TRUE(served.empty());
  // Room enough for a small frame, but the large one waits first.
  EXPECT_FALSE(budget().take(100)) << "a small frame took room ahead of the large one waiting";
  budget().waitForRoom(300, [&] { served.push_back("small"); });
  budget().waitForRoom(50, [&] { served.push_back("tiny"); });
  EXPECT_TRUE(served.empty()) << served.front() << " went ahead of the large one";
  EXPECT_EQ(600u, budget().used());

  budget().give(600);
  // The large one had its room taken for it; the small one does not fit
  // beside it, and the tiny one waits behind the small one.
  EXPECT_EQ(std::vector<std::string>{"large"}, served);
  EXPECT_EQ(900u, budget().used());
  EXPECT_FALSE(budget().take(10));

  budget().give(900);
  EXPECT_EQ((std::vector<std::string>{"large", "small", "tiny"}), served);
  EXPECT_EQ(350u, budget().used());
  // Nobody waits: a frame that fits is taken at once again.
  EXPECT_TRUE(budget().take(100));
  budget().give(450);
  EXPECT_EQ(0u, budget().used());
}

TEST_F(FrameBudgetTest, AnyOneFrameFitsWhileNothingIsTaken) {
  bool served = false;
  ASSERT_TRUE(budget().take(10));
  budget().waitForRoom(5000, [&] { served = true; });
  EXPECT_FALSE(served);
  budget().give(10);
  EXPECT_TRUE(served) << "a frame above the limit never fits";
  EXPECT_EQ(5000u, budget().used());
  budget().give(5000);
  bool atOnce = false;
  budget().waitForRoom(5000, [&] { atOnce = true; });
  EXPECT_TRUE(atOnce);
  budget().give(5000);
}

}  // namespace
