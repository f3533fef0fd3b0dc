// The command table registers without a clash, and a second registration of
// any of its codes is refused.
#include "LoginHandlerManager.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginHandlerManager, TableRegistersOnceAndRefusesASecondTime) {
  EXPECT_TRUE(TorvikServer::VOLoginServer::registerHandlers());
  EXPECT_FALSE(TorvikServer::VOLoginServer::registerHandlers());
}

}  // namespace
