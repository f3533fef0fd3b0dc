/*
 * Builds a folder tree for a server, runs the server from it as a child process, and measures it
 * through /proc. RuntimeTree must be filled before ServerProcess starts the program, as the
 * constructor forks at once. From then on pid_, exited_ and status_ carry the child's state:
 * running, signal, waitPort and stop consult them, and once the exit is recorded the pid is not
 * waited for again. PeakResident samples a running ServerProcess from a second thread, using only
 * its const readings.
 */
#include "net/ServerProcess.h"

#include "core/ChildEnvironment.h"
#include "process/ChildReaper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/filesystem.hpp>


namespace wextest {

namespace fs = boost::filesystem;

std::string edgeConnectionXml(const std::vector<EdgeEntry>& entries) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<EdgeConnections>\n";
  for (const auto& e : entries) {
    out << "  <EdgeConnection><type>" << e.type << "</type><id>" << e.id << "</id><ip>" << e.host
        << "</ip><port>" << e.port << "</port><num>" << e.num << "</num></EdgeConnection>\n";
  }
  out << "</EdgeConnections>\n";
  return out.str();
}

std::string settingsText(const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string text;
  for (const auto& k : keys) text += k.first + "=" + k.second + "\n";
  return text;
}

RuntimeTree::RuntimeTree(const std::string& prefix) : dir_(prefix) {
  fs::create_directories(dir_.file("bin"));
}

std::string RuntimeTree::addProgram(const std::string& builtPath) {
  const fs::path from(builtPath);
  const fs::path to = fs::path(bin()) / from.filename();
  boost::system::error_code ec;
  // A hard link cannot be made over an existing name, so an earlier copy goes first; the error
  // code is reused, and only the link's result is checked.
  fs::remove(to, ec);
  fs::create_hard_link(from, to, ec);
  if (ec) {
    // Across file systems (a TMPDIR on its own disk) boost's copy_file may
    // refuse with EXDEV from copy_file_range: copy the bytes ourselves.
    {
      std::ifstream in(from.string(), std::ios::binary);
      std::ofstream out(to.string(), std::ios::binary | std::ios::trunc);
      out << in.rdbuf();
      if (!in || !out) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
    }
    // A file written through a stream gets default permissions, without the execute bit the
    // program needs.
    fs::permissions(to, fs::status(from).permissions());
  }
  return to.string();
}

void RuntimeTree::addLibraries(const std::string& list) {
  std::string item;
  // The loop runs one step past the end so that the last item is added without a trailing
  // separator. "a.so;;b.so" gives a.so at the first ';', nothing at the second, and b.so at the
  // end.
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';' || list[i] == ':') {
      if (!item.empty()) addProgram(item);
      item.clear();
    } else {
      item += list[i];
    }
  }
}

std::string RuntimeTree::writeSettings(
    const std::string& server, const std::vector<std::pair<std::string, std::string>>& keys) const {
  return dir_.write("im_common/conf/" + server + "/" + server + ".conf", settingsText(keys));
}

std::string RuntimeTree::writeEdgeConnections(const std::string& server,
                                              const std::vector<EdgeEntry>& entries) const {
  return dir_.write("im_common/conf/" + server + "/edgeconnection.xml", edgeConnectionXml(entries));
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, const std::string& outputPrefix,
                             const std::vector<std::string>& env)
    : out_(outputPrefix + ".out"), err_(outputPrefix + ".err") {
  // Everything the child needs is built before the fork: between fork and
  // exec only async-signal-safe calls are allowed (the test has threads).
  const ChildEnvironment child(argv, env);
  // An empty argv throws here, before anything is opened or forked.
  const std::string folder = fs::path(argv.at(0)).parent_path().string();

  // Opened in the parent, so a relative outputPrefix is resolved against the test's folder and not
  // the one the child changes to. The copies dup2 makes on 1 and 2 do not carry the close-on-exec
  // flag and survive the exec.
  const int outFd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int errFd = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("ServerProcess: cannot open " + out_);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("ServerProcess: fork failed");
  if (pid_ == 0) {
    child.endWithTest();
    ::setpgid(0, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Standard input reads as empty, so the server cannot take input meant for the test.
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    // The test's sockets (fake peers' listeners and links, clients) must not
    // live on in the server.
    ::close_range(3, ~0U, 0);
    // The child leaves with _exit, which skips the exit handlers and stream buffers it inherited
    // from the test. 126 tells a failed change of folder from 127, a failed exec.
    if (::chdir(folder.c_str()) != 0) ::_exit(126);
    ::execve(child.args()[0], child.args(), child.envp());
    ::_exit(127);
  }
  ::close(outFd);
  ::close(errFd);
}

ServerProcess::~ServerProcess() {
  // Skipped once the exit was recorded, because the system may have given the pid to another
  // process by then.
  if (pid_ > 0 && !exited_) {
    killProcess(pid_, &status_);
    exited_ = true;
  }
}

bool ServerProcess::reap(bool block) {
  // A reaped child cannot be waited for twice; the status stored the first time stays valid.
  if (exited_) return true;
  if (reapChild(pid_, block, &status_)) exited_ = true;
  return exited_;
}

bool ServerProcess::running() { return pid_ > 0 && !reap(false); }

void ServerProcess::signal(int sig) {
  // Asking running first reaps a child that has ended, so the signal is not sent to a pid already
  // given back.
  if (running()) ::kill(pid_, sig);
}

bool ServerProcess::waitPort(uint16_t port, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    // Checked in each round, so a server that fails at startup ends the wait early and does not
    // use up the time-out.
    if (!running()) return false;
    if (portAnswers("127.0.0.1", port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int ServerProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (exited_) return status_;
  const bool ended = endProcess(pid_, timeout, &status_);
  exited_ = true;
  return ended ? status_ : -1;
}

namespace {

// A "Name: value kB" line of /proc/<pid>/status; -1 when unknown.
long statusKb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The name includes its colon, so it is followed directly by the value. strtol skips the
    // blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, name.size(), name) == 0) return std::strtol(line.c_str() + name.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace

long residentKbOf(pid_t pid) { return statusKb(pid, "VmRSS:"); }

long ServerProcess::residentKb() const { return residentKbOf(pid_); }

long ServerProcess::peakResidentKb() const { return statusKb(pid_, "VmHWM:"); }

PeakResident::PeakResident(const ServerProcess& process, std::chrono::milliseconds every)
    : start_(process.residentKb()), peak_(start_) {
  // The thread holds a reference to the process, so the ServerProcess must outlive the sampling.
  // It starts in the constructor's body, when all members it reads are initialised.
  sampler_ = std::thread([this, &process, every] {
    while (!done_.load()) {
      const long kb = process.residentKb();
      // Only this thread writes peak_ once it runs, so a separate load and store lose no update. A
      // reading of -1, from a process that is gone, never replaces a real size.
      if (kb > peak_.load()) peak_ = kb;
      std::this_thread::sleep_for(every);
    }
  });
}

PeakResident::~PeakResident() { stop(); }

void PeakResident::stop() {
  done_ = true;
  // The join may take as long as one sampling interval, as the sleep is not interrupted. The check
  // lets the destructor call stop again after an explicit one.
  if (sampler_.joinable()) sampler_.join();
}

long ServerProcess::openFds() const {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Leaves out "." and "..", the entries that are not descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

std::string ServerProcess::out() const { return readFile(out_); }
std::string ServerProcess::err() const { return readFile(err_); }

}  // namespace wextest
