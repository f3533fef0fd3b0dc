/*
 * Tests reference counting in CAtObj and the length and capacity rules of CAtBuffer.
 */
#include "CAtBuffer.h"

#include <gtest/gtest.h>

#include <string>

namespace TorvikServer {
namespace WexCom {
namespace {

// Counts destructor runs in the test's own variable, which can still be read after the object is
// gone.
class Counted : public CAtObj {
 public:
  explicit Counted(int& deleted) : deleted_(deleted) {}
  ~Counted() override { ++deleted_; }

 private:
  int& deleted_;
};

TEST(CAtObj, AFreshObjectIsNotDeletedByARelease) {
  int deleted = 0;
  auto* o = new Counted(deleted);
  // A new object starts at 0, and a release there neither deletes it nor takes the count below 0.
  // Only the drop from 1 to 0 further down deletes.
  EXPECT_EQ(0, o->Release());
  EXPECT_EQ(0, deleted);
  EXPECT_EQ(1, o->AddRef());
  EXPECT_EQ(2, o->AddRef());
  EXPECT_EQ(1, o->Release());
  EXPECT_EQ(0, o->Release());
  EXPECT_EQ(1, deleted);
}

std::string text(const CAtBuffer& b) { return std::string(b.GetData(), b.GetLength()); }

TEST(CAtBuffer, RemoveReserveAndGrowth) {
  struct Case {
    std::size_t offset, count;
    std::string after;
  };
  // A count past the end is cut to what is there, and an offset equal to the length removes
  // nothing.
  for (const Case& c : std::vector<Case>{{2, 3, "abfg"}, {5, 10, "abcde"}, {7, 1, "abcdefg"}, {0, 7, ""}}) {
    CAtBuffer b;
    b.Append("abcdefg", 7);
    b.Remove(c.offset, c.count);
    EXPECT_EQ(c.after, text(b)) << c.offset << "+" << c.count;
  }
  CAtBuffer b;
  b.Append(std::string(20, 'x').data(), 20);
  // Reserve() below the length cuts the content: 20 bytes become 10.
  b.Reserve(10);
  EXPECT_EQ(10u, b.GetLength());
  EXPECT_EQ(10u, b.GetCapacity());

  CAtBuffer grows;
  grows.Reserve(5000);
  grows.Append(std::string(4990, 'a').data(), 4990);
  grows.Append(std::string(20, 'b').data(), 20);
  // 4990 + 20 bytes do not fit in 5000, so the capacity grows by 1024 to 6024.
  EXPECT_EQ(6024u, grows.GetCapacity());
  EXPECT_EQ(5010u, grows.GetLength());
  CAtBuffer one;
  one.AppendByte('z');
  EXPECT_EQ(1024u, one.GetCapacity());
  EXPECT_EQ("z", text(one));

  CAtBuffer* created = CAtBuffer::Create();
  EXPECT_EQ(0u, created->GetLength());
  EXPECT_EQ(0, created->Release()) << "Create holds one reference";
}

}  // namespace
}  // namespace WexCom
}  // namespace TorvikServer
