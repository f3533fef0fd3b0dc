// One call per backend through the real API server: the frame each backend
// receives, and the answer the caller reads off the wire.
#include "ApiRig.h"

namespace apie2e {
namespace {

TEST_F(ApiTest, AnswerOnTheWire) {
  START_API();
  auto c = rig().connect();
  Call call{"1028", {{"param", "T1|U1"}}};
  auto r = post(*c, call);
  ASSERT_TRUE(r);
  EXPECT_EQ("HTTP/1.1 200", r->firstLine) << "no reason phrase";
  EXPECT_FALSE(r->carriageReturns) << "line feeds alone";
  EXPECT_EQ("VoApiServer", r->header("Server"));
  EXPECT_EQ(std::to_string(r->body.size()), r->header("Content-Length"));
  EXPECT_EQ("0", r->header("aenflag"));
  EXPECT_EQ("0", element(r->body, "result"));
  // The connection stays open for the next call.
  auto again = post(*c, call);
  ASSERT_TRUE(again);
  EXPECT_EQ("200", status(again));
}

}  // namespace
}  // namespace apie2e
