// A temporary folder that lives as long as the object and is removed with
// everything below it afterwards.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace wextest {

class TempDir {
 public:
  // Created under $TMPDIR (or /tmp) with the given prefix in its name.
  explicit TempDir(const std::string& prefix = "wextest");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string file(const std::string& relative) const;
  // Writes a file below the folder (parents created) and returns its path.
  std::string write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);
// Every file below the folder, joined (the last lastBytes of them); empty
// when there is no such folder. For a server's log files in a failure.
std::string readFilesBelow(const std::string& folder, std::size_t lastBytes = 20000);
// How many times piece stands in text (0 for an empty piece): a line a
// server logs once per event, counted in its log.
std::size_t occurrences(const std::string& text, const std::string& piece);

// Claims the port for this test process among all test processes of the
// machine until the process ends (a lock on a file named after the port);
// false when another test, or this one, holds it already. Every port below
// is claimed: two tests running at once are never given the same port.
bool claimPort(int port, bool udp = false);

// For a test that must use a fixed port (a server's default, the run
// script's ports): waits until no other test holds the port's claim, then
// holds it until this process ends. False when the wait ran out.
bool holdFixedPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(240));

// A TCP port on 127.0.0.1 that was free a moment ago, claimed among the
// machine's test processes, below the kernel's ephemeral range (as
// freeListenPort).
int freePort();
// The same for UDP.
int freeUdpPort();
// A free TCP port below the kernel's ephemeral range, for a port a program
// binds long after it was picked: outgoing connections made meanwhile take
// their local ports from that range and could hold one freePort() gave.
int freeListenPort();

// True when a TCP connect to host (dotted IPv4) and port succeeds.
bool portAnswers(const std::string& host, int port);

}  // namespace wextest
