#include "core/TempDir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace wextest {
namespace {

// Between its pick and its server's bind a port is free to the kernel, which
// hands out such a port again: a second test running at the same time must
// not be given it.
TEST(FreePortTest, TwoTestsAtOnceAreNeverGivenTheSamePort) {
  constexpr int kPicks = 300;
  int report[2];
  int done[2];
  ASSERT_EQ(0, ::pipe(report));
  ASSERT_EQ(0, ::pipe(done));
  // The other test: it holds its picks until this one has made its own.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    std::vector<int> ports;
    for (int i = 0; i < kPicks; ++i) ports.push_back(i % 2 ? freePort() : freeListenPort());
    const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
    if (::write(report[1], ports.data(), ports.size() * sizeof(int)) != bytes) ::_exit(1);
    char end;
    ::read(done[0], &end, 1);
    ::_exit(0);
  }
  std::vector<int> theirs(kPicks);
  std::size_t got = 0;
  while (got < theirs.size() * sizeof(int)) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(theirs.data()) + got,
                             theirs.size() * sizeof(int) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ASSERT_EQ(theirs.size() * sizeof(int), got);
  const std::set<int> taken(theirs.begin(), theirs.end());
  EXPECT_EQ(theirs.size(), taken.size()) << "one test's picks are apart too";
  std::set<int> mine;
  for (int i = 0; i < kPicks; ++i) mine.insert(i % 2 ? freePort() : freeListenPort());
  ::write(done[1], "x", 1);
  ::waitpid(other, nullptr, 0);
  EXPECT_EQ(static_cast<std::size_t>(kPicks), mine.size());
  for (int port : mine) EXPECT_EQ(0u, taken.count(port)) << port;
  for (int port : mine) EXPECT_FALSE(claimPort(port)) << "claimed already";
}

}  // namespace
}  // namespace wextest
