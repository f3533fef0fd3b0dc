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
  EXPECT_TRUE(queue.enqueue(notice, "U0", "Name"));
  EXPECT_EQ(2u, queue.enqueueAll(notice, {{"U1", "Name"}, {"U2", "Name"}, {"U3", "Name"}}))
      << "a message queued up to the bound";
  EXPECT_FALSE(queue.enqueue(notice, "U4", "Name"));
  EXPECT_FALSE(queue.enqueue(nullptr, "U5", "Name"));
  queue.start();
  service.run_for(std::chrono::milliseconds(50));  // a few ticks
  EXPECT_EQ(3u, queue.size());
}

}  // namespace
