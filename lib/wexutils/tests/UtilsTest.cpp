/*
 * Checks that one Utils object serves the whole process, that its settings start at known
 * defaults, and that its pool calls reach the IOManager. The settings and pools are shared by the
 * whole process, so the settings test restores its values, and the pool test stops the pools as
 * its last step.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "wexutils/IOManager.h"
#include "wexutils/Utils.h"

using TorvikServer::WexUtils::IOManager;
using TorvikServer::WexUtils::Utils;

namespace {

TEST(UtilsTest, OneObjectPerProcess) {
  EXPECT_EQ(&Utils::instance(), &Utils::instance());
  Utils* seen = nullptr;
  std::thread other([&] { seen = &Utils::instance(); });
  // The join makes the other thread's write to seen visible before it is read.
  other.join();
  EXPECT_EQ(seen, &Utils::instance());
}

TEST(UtilsTest, SettingsDefaultsAndSetters) {
  Utils& u = Utils::instance();
  EXPECT_EQ(u.directoryTimeout(), 10);
  EXPECT_EQ(u.downloadTimeout(), 1500);
  EXPECT_EQ(u.ansiCodePage(), "CP936");

  u.setDirectoryTimeout(3);
  u.setDownloadTimeout(7);
  u.setAnsiCodePage("CP1252");
  EXPECT_EQ(u.directoryTimeout(), 3);
  EXPECT_EQ(u.downloadTimeout(), 7);
  EXPECT_EQ(u.ansiCodePage(), "CP1252");
  // Put the defaults back, as other users of the shared object may rely on them.
  u.setDirectoryTimeout(10);
  u.setDownloadTimeout(1500);
  u.setAnsiCodePage("CP936");
}

TEST(UtilsTest, PoolOperationsForwardToTheProcessManager) {
  Utils& u = Utils::instance();
  IOManager& io = IOManager::instance();
  const uint64_t n = io.processorCount();

  EXPECT_EQ(u.threadNumber(), n);  // one main-pool thread per processor
  u.setThreadNumber(3);
  EXPECT_EQ(u.threadNumber(), 3u);
  EXPECT_EQ(io.threadNumber(), 3u);
  // Zero is no thread count here but selects the default again.
  u.setThreadNumber(0);
  EXPECT_EQ(u.threadNumber(), n);  // one main-pool thread per processor

  // The facade hands out services of the manager's pools.
  boost::asio::io_context* mainService = &u.ioService();
  boost::asio::io_context* asyncService = &u.AsyncIoService();
  std::set<boost::asio::io_context*> mainSet, asyncSet;
  // As many calls as there are services collect the full set, provided the pool hands them out in
  // turn.
  for (std::size_t i = 0; i < io.mainPoolShape().services; ++i) mainSet.insert(&io.ioService());
  for (std::size_t i = 0; i < io.asyncPoolShape().services; ++i) asyncSet.insert(&io.GetAsyncIoService());
  EXPECT_EQ(mainSet.count(mainService), 1u);
  EXPECT_EQ(asyncSet.count(asyncService), 1u);
  EXPECT_EQ(mainSet.count(asyncService), 0u);

  // A stop that comes before run is kept: run returns instead of blocking.
  u.stop();
  u.run();
  EXPECT_FALSE(io.asyncThreadsRunning());
}

}  // namespace
