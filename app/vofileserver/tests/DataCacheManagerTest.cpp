#include "DataCacheManager.h"

#include <memory>

#include <gtest/gtest.h>

using namespace TorvikServer::VoFileServer;

namespace {

// A read-back whose first row fails goes on to the next row's file: once the
// ended resume let go, neither path may still name it, or a new upload of the
// first file waits on a resume that holds nothing of it.
TEST(ResumeTicket, ForgetsEveryPathItHeldOnceItLetsGo) {
  const auto ticket = std::make_shared<ResumeTicket>();
  ticket->holds("/data/a/first.bin");
  ticket->holds("/data/a/second.bin");
  ticket->end();
  EXPECT_EQ(ResumeTicket::endedHolder("/data/a/second.bin").get(), ticket.get());
  EXPECT_EQ(ResumeTicket::endedHolder("/data/a/first.bin").get(), nullptr);

  ticket->release();
  EXPECT_EQ(ResumeTicket::endedHolder("/data/a/second.bin").get(), nullptr);
  EXPECT_EQ(ResumeTicket::endedHolder("/data/a/first.bin").get(), nullptr);
}

}  // namespace
