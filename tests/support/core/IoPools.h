// Runs the utilities' thread pools (Utils::run) on a background thread for
// the rest of the test program, as a server's start-up does; every test that
// opens a listener, a link or a UDP endpoint needs them running, and so does
// the database health check.
#pragma once

#include <cstdint>

#include <gtest/gtest.h>

namespace wextest {

// Idempotent. The thread count applies to the first call only (it sizes the
// pools). The pools are stopped and joined when the tests are over, or at
// program exit.
void startIoPools(uint64_t threads = 4);

// For a test program that registers it: the pools start before the first
// test and stop after the last. (startIoPools cannot be called from an
// environment's SetUp, as it registers an environment itself.)
class IoPoolsEnvironment : public ::testing::Environment {
 public:
  explicit IoPoolsEnvironment(uint64_t threads = 4) : threads_(threads) {}
  void SetUp() override;
  void TearDown() override;

 private:
  uint64_t threads_;
};

}  // namespace wextest
