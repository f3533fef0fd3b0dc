// Runs a real server executable the way an installation does: from a
// runtime tree in a temporary folder (bin/ with copies of the program and
// the suite's shared libraries, im_common/conf/<server>/ with its settings),
// in console mode, as a child process that is stopped with SIGTERM.
//
//   wextest::RuntimeTree tree("login");
//   tree.addLibraries(WEX_RUNTIME_LIBS);            // "a.so;b.so" or "a.so:b.so"
//   const std::string exe = tree.addProgram(VOLOGINSERVER_EXE);
//   tree.writeSettings("vologinserver", {{"ServerPort", "7001"}, {"EdgeKey", "k"}});
//   tree.writeEdgeConnections("vologinserver", {{"4", "40", 17000, 3}});
//   wextest::ServerProcess server({exe, "-console"}, tree.file("run"));
//   ASSERT_TRUE(server.waitPort(7001));
//   ...
//   server.stop();                                   // SIGTERM, waits for the exit
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/TempDir.h"

namespace wextest {

// One peer of an edge-connection list.
struct EdgeEntry {
  std::string type;
  std::string id;
  int port = 0;
  int num = 3;
  std::string host = "127.0.0.1";
};

// The text of an edge-connection list.
std::string edgeConnectionXml(const std::vector<EdgeEntry>& entries);
// The text of a settings file: "key=value" lines in the given order.
std::string settingsText(const std::vector<std::pair<std::string, std::string>>& keys);

class RuntimeTree {
 public:
  explicit RuntimeTree(const std::string& prefix = "runtime");

  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& relative) const { return dir_.file(relative); }
  std::string bin() const { return dir_.file("bin"); }

  // Places a built file in bin/ (a hard link when the file systems allow,
  // else a copy; never a symlink, whose target would be the build tree, so
  // the program would find its folders there). Returns its path in the tree.
  std::string addProgram(const std::string& builtPath);
  // Every path of a list separated by ';' or ':' (empty items skipped).
  void addLibraries(const std::string& list);

  // im_common/conf/<server>/<server>.conf and .../edgeconnection.xml.
  std::string writeSettings(const std::string& server,
                            const std::vector<std::pair<std::string, std::string>>& keys) const;
  std::string writeEdgeConnections(const std::string& server,
                                   const std::vector<EdgeEntry>& entries) const;
  // Any file below the tree.
  std::string write(const std::string& relative, const std::string& content) const {
    return dir_.write(relative, content);
  }

 private:
  TempDir dir_;
};

// Resident size of any process (VmRSS of /proc/<pid>/status) in KiB; -1
// when unknown.
long residentKbOf(pid_t pid);

class ServerProcess {
 public:
  // Starts argv[0] with the arguments; env entries "NAME=value" are added to
  // (or replace in) the test's environment. Standard output and error go to
  // outputPrefix + ".out" / ".err". The child gets no descriptor of the
  // test beyond 0-2, so listeners of fake peers close when the test closes them.
  // The server is killed when the test process ends, however it ends.
  ServerProcess(const std::vector<std::string>& argv, const std::string& outputPrefix,
                const std::vector<std::string>& env = {});
  // Kills the process (SIGKILL) when it is still running.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running();

  // Waits until a TCP connection to 127.0.0.1:port succeeds; false when the
  // process ended first or the time ran out.
  bool waitPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

  // SIGTERM, then waits; the wait status, or -1 when it did not end in time
  // (it is then killed).
  int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));
  void signal(int sig);

  // Resident size (VmRSS of /proc/<pid>/status) in KiB; -1 when unknown.
  long residentKb() const;
  // The most it was resident so far (VmHWM) in KiB; -1 when unknown.
  long peakResidentKb() const;
  // Open descriptors of the process (entries of /proc/<pid>/fd); -1 when unknown.
  long openFds() const;

  std::string out() const;
  std::string err() const;

 private:
  bool reap(bool block);

  std::string out_;
  std::string err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// The highest resident size of a server, sampled on a thread of its own
// from construction to stop() (or destruction), and the size it started
// from: what the server took on meanwhile.
class PeakResident {
 public:
  explicit PeakResident(const ServerProcess& process,
                        std::chrono::milliseconds every = std::chrono::milliseconds(20));
  ~PeakResident();
  PeakResident(const PeakResident&) = delete;
  PeakResident& operator=(const PeakResident&) = delete;

  void stop();
  long startKb() const { return start_; }
  long peakKb() const { return peak_.load(); }
  long growthKb() const { return peak_.load() - start_; }

 private:
  const long start_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace wextest
