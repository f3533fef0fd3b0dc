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

}  // namespace
