// Helpers of the database library's tests: the utilities pools running for
// the health check, and the quoting callers use for values in SQL text.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "DbPeriods.h"
#include "core/IoPools.h"
#include "wexdbio/DBIO.h"
#include "core/Wait.h"

namespace dbiotest {

// Runs the utilities library's pools for the whole test binary: the health
// check waits on the main pool.
using UtilsPoolsEnvironment = wextest::IoPoolsEnvironment;

// Doubling quotes is the whole escape once the session runs with
// NO_BACKSLASH_ESCAPES.
inline std::string quoteSql(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Waits until the predicate holds, checking it whenever notify() is called
// (and, for conditions outside the process, every few milliseconds).
class Signal {
 public:
  void notify() {
    { std::lock_guard<std::mutex> lock(m_); ++count_; }
    cv_.notify_all();
  }
  int count() {
    std::lock_guard<std::mutex> lock(m_);
    return count_;
  }
  bool waitFor(int atLeast, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= atLeast; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

// For a state of the database server that gives no notice when it changes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  return wextest::waitUntil(condition, limit);
}

// The counts of updates on a table whose rows 'a' and 'b' hold '0' in the
// column and 'c' holds '1': the rows each found, an unchanged one too, so a
// conditional update tells whether it took its row; -1 for a failure.
inline void expectUpdatesCountFoundRows(DBIO& dbio, const std::string& table, const std::string& column) {
  const std::string set = "UPDATE " + table + " SET " + column + "=";
  const struct {
    std::string statement;
    int64_t found;
  } cases[] = {
      {set + "'1' WHERE id='a' AND " + column + "='0'", 1},  // changed
      {set + "'1' WHERE id='a' AND " + column + "='0'", 0},  // taken already
      {set + "'1' WHERE id='c' AND " + column + "='1'", 1},  // found, left unchanged
      {set + "'1' WHERE id='none'", 0},                      // no row
      {set + "'5'", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    int64_t affected = -7;
    EXPECT_TRUE(dbio.updateData(c.statement, affected));
    EXPECT_EQ(affected, c.found);
  }
  int64_t affected = 0;
  EXPECT_FALSE(dbio.updateData("UPDATE t_missing SET a=1", affected));
  EXPECT_EQ(affected, -1);
}

// For a test of a caller that waits while another keeps the pool's last
// connection: to the pool that is a stall (nothing moves), after which it
// fails callers at once; the wait itself is under test, so the stall period
// is made longer than the test for its run.
class NoStallWithinTest {
 public:
  NoStallWithinTest() { wexdbio::setPoolStallAfter(std::chrono::minutes(5)); }
  ~NoStallWithinTest() { wexdbio::setPoolStallAfter(std::chrono::milliseconds(0)); }
  NoStallWithinTest(const NoStallWithinTest&) = delete;
  NoStallWithinTest& operator=(const NoStallWithinTest&) = delete;
};

// Captures what the code under test prints on standard output.
class StdoutCapture {
 public:
  StdoutCapture() { ::testing::internal::CaptureStdout(); }
  std::string take() { return ::testing::internal::GetCapturedStdout(); }
};

}  // namespace dbiotest
