#include "common/StoreOrder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TorvikServer::WexCommon::StoreOrder;

namespace {

// Work run at a sender's turns runs in the order the turns were taken,
// whatever order it came in; a turn dropped unused lets the later go on.
TEST(StoreOrderTest, WorkRunsInTheOrderOfTheTurnsAndADroppedTurnHoldsNobody) {
  std::vector<std::string> ran;
  auto first = StoreOrder::Take("from T/u/pc");
  auto second = StoreOrder::Take("FROM t/U/pc");  // the same sender, as the tables compare
  auto third = StoreOrder::Take("from T/u/pc");
  auto other = StoreOrder::Take("from T/v/pc");
  StoreOrder::WhenFirst(third, [&] { ran.push_back("third"); });
  StoreOrder::WhenFirst(other, [&] { ran.push_back("other"); });
  EXPECT_EQ(std::vector<std::string>{"other"}, ran) << "another sender waits for nobody";
  StoreOrder::WhenFirst(first, [&] { ran.push_back("first"); });
  EXPECT_EQ((std::vector<std::string>{"other", "first"}), ran) << "the second turn is not done yet";
  second.reset();  // answered by its handler without the stage
  EXPECT_EQ((std::vector<std::string>{"other", "first", "third"}), ran);
  first.reset();
  third.reset();
  other.reset();
  EXPECT_EQ(0u, StoreOrder::OpenSenders());
}

// Work that takes a later turn of its own sender while it runs (a done
// that hands in the next message) does not wait for itself.
TEST(StoreOrderTest, WorkAtATurnMayTakeAndUseTheNextTurn) {
  std::vector<int> ran;
  auto first = StoreOrder::Take("s");
  StoreOrder::WhenFirst(first, [&] {
    ran.push_back(1);
    auto next = StoreOrder::Take("s");
    StoreOrder::WhenFirst(next, [&] { ran.push_back(2); });
  });
  EXPECT_EQ((std::vector<int>{1, 2}), ran);
}

// Work that keeps its place (a step that went on) holds the sender's later
// places until the turn's next work, which then runs at once; a turn
// dropped with its place kept gives it back.
TEST(StoreOrderTest, WorkThatKeepsItsPlaceHoldsTheLaterOnesUntilTheTurnsNextWork) {
  std::vector<std::string> ran;
  auto first = StoreOrder::Take("keeper");
  auto second = StoreOrder::Take("keeper");
  auto third = StoreOrder::Take("keeper");
  StoreOrder::WhenFirstKeeping(second, [&] {
    ran.push_back("second step");
    return false;
  });
  StoreOrder::WhenFirst(third, [&] { ran.push_back("third"); });
  EXPECT_TRUE(ran.empty()) << "the first turn is not done yet";
  StoreOrder::WhenFirst(first, [&] { ran.push_back("first"); });
  EXPECT_EQ((std::vector<std::string>{"first", "second step"}), ran) << "the kept place holds the third";
  StoreOrder::WhenFirst(second, [&] { ran.push_back("second"); });
  EXPECT_EQ((std::vector<std::string>{"first", "second step", "second", "third"}), ran);

  auto kept = StoreOrder::Take("keeper");
  auto after = StoreOrder::Take("keeper");
  StoreOrder::WhenFirstKeeping(kept, [&] { return false; });
  StoreOrder::WhenFirst(after, [&] { ran.push_back("after"); });
  EXPECT_EQ("third", ran.back());
  kept.reset();  // its job dropped (the stage stopped)
  EXPECT_EQ("after", ran.back());
  first.reset();
  second.reset();
  third.reset();
  after.reset();
  EXPECT_EQ(0u, StoreOrder::OpenSenders());
}

}  // namespace
