#include "HandlerManager.h"

#include <gtest/gtest.h>

#include "wexnetio4/CommandHandlers.h"

namespace {

using namespace TorvikServer;

TEST(HandlerManager, EveryNameOnceAndADuplicateFails) {
  VoApiServer::HandlerManager& m = VoApiServer::HandlerManager::instance();
  EXPECT_TRUE(m.RegisterHandlers());
  const auto& handlers = WexNetIO4::CommandHandlers::instance();
  for (const char* name : {"GET", "POST", "AVSNS", "AVACN", "AVGOA", "AVICD", "AVRCN", "UNKNOWN"})
    EXPECT_NE(nullptr, handlers.find(name)) << name;
  // Names match exactly: the unknown and the lower-cased go to UNKNOWN.
  EXPECT_EQ(handlers.find("UNKNOWN"), handlers.dispatchTarget("PUT"));
  EXPECT_EQ(handlers.find("UNKNOWN"), handlers.dispatchTarget("post"));
  EXPECT_EQ(handlers.find("UNKNOWN"), handlers.dispatchTarget("<policy-file-request/>"));
  // A second registration finds every name and code taken.
  EXPECT_FALSE(m.RegisterTextHandlers());
  EXPECT_FALSE(m.RegisterEdgeHandlers());
  EXPECT_NE(nullptr, handlers.find("AVRCN"));
}

}  // namespace
