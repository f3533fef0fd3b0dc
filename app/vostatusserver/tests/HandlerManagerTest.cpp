#include "HandlerManager.h"

#include <gtest/gtest.h>

using TorvikServer::VOStatusServer::HandlerManager;

namespace {

// Every row registers once; a second run finds the codes taken.
TEST(HandlerManager, RegistersOnceAndRefusesASecondRun) {
  EXPECT_TRUE(HandlerManager::instance().RegisterHandlers());
  EXPECT_FALSE(HandlerManager::instance().RegisterHandlers());
  EXPECT_FALSE(HandlerManager::instance().RegisterHandlers()) << "the result stays false";
}

}  // namespace
