#include "MassSendQueue.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

using TorvikServer::VOMessageServer::MassSendQueue;

namespace {

// Without a login server linked a tick sends nothing and the notices wait;
// the bound refuses what is beyond it.
TEST(MassSendQueue, BoundedAndWaitingForALink) {
  boost::asio::io_context service;
  MassSendQueue queue(service, 3, std::chrono::milliseconds(10));
  auto notice = std::make_shared<TorvikServer::WexNetIO::ResponseBuffer>();
  notice->command_ = 800;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.enqueue(notice, "U" + std::to_string(i), "Name"));
  EXPECT_FALSE(queue.enqueue(notice, "U3", "Name"));
  EXPECT_FALSE(queue.enqueue(nullptr, "U4", "Name"));
  queue.start();
  service.run_for(std::chrono::milliseconds(50));  // a few ticks
  EXPECT_EQ(3u, queue.size());
}

}  // namespace
