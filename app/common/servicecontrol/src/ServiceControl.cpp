/*
 * Manages services as folders of files under one state folder, with Unix processes and signals
 * behind them. A service's status is never stored as such: it is worked out from its pid file, its
 * status file and the process table each time it is asked for. Starting a service launches its
 * program through a double fork and records the pid, and controls are sent to that pid as signals.
 * Creation and deletion share one lock on the state folder, while each start locks its own record.
 * A service deleted while it runs is only marked, and later calls remove its folder once the
 * process has ended.
 */
#include "common/ServiceControl.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <utility>

#include "common/ServiceRegistry.h"
#include "FileOps.h"
#include "NameCase.h"
#include "StatusFile.h"

extern char** environ;

namespace TorvikServer {
namespace WexService {

namespace {

// Bounds the recursion in startLocked, which is also how a cycle of dependencies is found.
constexpr int kMaxDependencyDepth = 16;

std::string upper(const std::string& s) { return upperName(s); }

// Every installed service's name with its record; a record that cannot be
// read is passed over.
std::vector<std::pair<std::string, ServiceConfig>> installedServices(ServiceControl& sc) {
  std::vector<std::string> names;
  uint32_t ignored = 0;
  // The listing also removes marked services that have ended, so even this lookup can delete
  // record folders.
  sc.enumerateServices(names, ignored);
  std::vector<std::pair<std::string, ServiceConfig>> services;
  for (const auto& name : names) {
    ServiceConfig config;
    if (sc.queryConfig(name, config, ignored)) services.emplace_back(name, config);
  }
  return services;
}

std::string executablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  // readlink does not terminate the text, so the length must come from its result.
  return std::string(buf, static_cast<std::size_t>(n));
}

// Start time of a process in clock ticks since boot (field 22 of its stat
// line), so a pid reused by another program is not taken for the service.
// False when there is no such process or it has already ended (a zombie).
bool processInfo(int pid, unsigned long long& startTime) {
  if (pid <= 0) return false;
  std::string stat;
  if (!readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat)) return false;
  // The program name stands in parentheses and may itself contain spaces or parentheses, as in "42
  // (a) b) S 1". Only the last one reliably ends it.
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream in(stat.substr(close + 1));
  std::string state;
  in >> state;
  if (state == "Z" || state == "X" || state == "x") return false;
  std::string skip;
  // The state just read is field 3, so this skips fields 4 to 21 and leaves field 22 next in the
  // stream.
  for (int field = 4; field < 22; ++field) in >> skip;
  unsigned long long start = 0;
  if (!(in >> start)) return false;
  startTime = start;
  return true;
}

bool processAlive(int pid, unsigned long long expectedStart) {
  unsigned long long start = 0;
  if (!processInfo(pid, start)) return false;
  // An expected start of 0 means that it was not recorded; the pid alone then decides.
  return expectedStart == 0 || start == expectedStart;
}

struct PidFile {
  int pid = 0;
  unsigned long long startTime = 0;
};

// A pid is required, while a missing start time stays 0, which processAlive takes as unknown. out
// is changed only on success.
bool readPidFile(const std::string& path, PidFile& out) {
  std::string text;
  if (!readWholeFile(path, text)) return false;
  std::istringstream in(text);
  PidFile p;
  if (!(in >> p.pid)) return false;
  in >> p.startTime;
  out = p;
  return true;
}

// What the record's files say about the current run.
struct RunState {
  bool hadRun = false;    // a pid file exists
  bool alive = false;     // its process still runs
  bool reported = false;  // the status file comes from that process
  PidFile pid;
  ServiceStatus status;
};

// The status file counts only if it names the pid in the pid file, so a report by an earlier
// process is ignored. reported can be true with alive false: that is how a finished service's exit
// codes are found.
RunState readRunState(const std::string& folder) {
  RunState r;
  r.hadRun = readPidFile(folder + "/pid", r.pid);
  r.alive = r.hadRun && processAlive(r.pid.pid, r.pid.startTime);
  ServiceStatus reported;
  if (r.hadRun && readStatusFile(folder + "/status", reported) &&
      reported.processId == r.pid.pid) {
    r.reported = true;
    r.status = reported;
  }
  return r;
}

// Turns the run's files into the status callers see. A live process shows its own report, or start
// pending before the first one. Without a live process the state is stopped, whatever was last
// reported: a last report of "running" gives kErrorProcessAborted, a report of stopped passes on
// its exit codes, and a service with no pid file keeps the default codes.
ServiceStatus visibleStatus(const RunState& r) {
  ServiceStatus s;
  if (r.alive) {
    if (r.reported) {
      s = r.status;
    } else {
      // Launched, but the program has not reported yet.
      s.currentState = kServiceStartPending;
      s.controlsAccepted = 0;
    }
    // A service that reported stopped has no process any more, even in the
    // moment before its process is gone.
    s.processId = s.currentState == kServiceStopped ? 0 : r.pid.pid;
    return s;
  }
  s.currentState = kServiceStopped;
  s.processId = 0;
  if (r.reported && r.status.currentState == kServiceStopped) {
    s.win32ExitCode = r.status.win32ExitCode;
    s.serviceSpecificExitCode = r.status.serviceSpecificExitCode;
  } else if (r.hadRun) {
    // The process ended without reporting stopped: it crashed or was killed.
    s.win32ExitCode = kErrorProcessAborted;
  }
  return s;
}

// Any failure to read the section is reported as a service that does not exist. Value names match
// in any case and unknown ones are ignored.
bool readRecord(const std::string& path, ServiceConfig& c, uint32_t& error) {
  ServiceRegistry reg(path);
  std::vector<std::pair<std::string, RegistryValue>> values;
  if (!reg.readSection("", values, error)) {
    error = kErrorServiceDoesNotExist;
    return false;
  }
  // Values missing from the file thus take their defaults instead of what the caller's object held
  // before.
  c = ServiceConfig();
  for (const auto& v : values) {
    const std::string key = upper(v.first);
    const RegistryValue& val = v.second;
    if (key == "NAME") c.name = val.text;
    else if (key == "DISPLAYNAME") c.displayName = val.text;
    else if (key == "DESCRIPTION") c.description = val.text;
    else if (key == "COMMANDLINE") c.commandLine = val.text;
    else if (key == "LOADORDERGROUP") c.loadOrderGroup = val.text;
    else if (key == "DEPENDENCIES") c.dependencies = val.list;
    else if (key == "ACCOUNT") c.account = val.text;
    else if (key == "TYPE") c.serviceType = val.number;
    else if (key == "START") c.startType = val.number;
    else if (key == "ERRORCONTROL") c.errorControl = val.number;
  }
  // Without a name the record is no service; enumerateServices relies on this, as it takes the
  // name from the record and not from the folder.
  if (c.name.empty()) {
    error = kErrorServiceDoesNotExist;
    return false;
  }
  error = kErrorSuccess;
  return true;
}

// The value names must stay in step with readRecord, which ignores those it does not know: a field
// added here alone would be written and never read back.
bool writeRecord(const std::string& path, const ServiceConfig& c, uint32_t& error) {
  ServiceRegistry reg(path);
  return reg.writeRoot(
      {
          {"Name", RegistryValue::String(c.name)},
          {"DisplayName", RegistryValue::String(c.displayName)},
          {"Description", RegistryValue::String(c.description)},
          {"CommandLine", RegistryValue::String(c.commandLine)},
          {"LoadOrderGroup", RegistryValue::String(c.loadOrderGroup)},
          {"Dependencies", RegistryValue::MultiString(c.dependencies)},
          {"Account", RegistryValue::String(c.account)},
          {"Type", RegistryValue::Dword(c.serviceType)},
          {"Start", RegistryValue::Dword(c.startType)},
          {"ErrorControl", RegistryValue::Dword(c.errorControl)},
      },
      true, error);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Leaves 0 to 2 and keep open. With keep 7, the first call closes 3 to 6 and the second closes 8
// and up. If the kernel lacks close_range, the loop does the same one by one, capped at 65536 so
// that a huge descriptor limit does not stall the launch.
void closeInheritedFds(int keep) {
#ifdef SYS_close_range
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = 3; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

// Sent as raw bytes, which works because both ends of the pipe are forks of one program and share
// its layout.
struct LaunchMessage {
  char tag;  // 'P' pid of the service, 'E' errno of a failed step
  int32_t value;
};

// The test process a started service must end with; 0 outside the tests.
pid_t testServiceOwner() {
  const char* env = std::getenv(kEnvTestServiceOwner);
  if (!env || !*env) return 0;
  char* end = nullptr;
  const long pid = std::strtol(env, &end, 10);
  // The whole text must be a positive number that fits an int: "12x" and "-5" both give 0.
  return *end == '\0' && pid > 0 && pid <= INT_MAX ? static_cast<pid_t>(pid) : 0;
}

// In a test, the service's parent: it reports the service, then waits until
// the service or the test process ends and takes the service with the
// test. A test ended by SIGKILL or its time-out thus leaves no service
// behind, while the service still outlives whoever started it (a watchdog,
// a kit's -start). Runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void keepServiceWithOwner(pid_t owner, pid_t service, int reportFd, int devnull) {
  // Neither the test's sockets nor its output (a pipe its runner reads to
  // the end) may stay open here for the service's whole run.
  for (int fd = 0; fd <= 2; ++fd) ::dup2(devnull, fd);
  // reportFd has to survive this, as the launcher still waits for the pid. It is closed right
  // after the report, because the launcher reads until no write end is left.
  closeInheritedFds(reportFd);
  LaunchMessage m{'P', static_cast<int32_t>(service)};
  writeAll(reportFd, &m, sizeof m);
  ::close(reportFd);
  const int ownerFd = static_cast<int>(::syscall(SYS_pidfd_open, owner, 0));
  const int serviceFd = static_cast<int>(::syscall(SYS_pidfd_open, service, 0));
  // An owner already gone (or that cannot be watched) ends the service at once.
  if (ownerFd >= 0 && serviceFd >= 0) {
    // A pidfd becomes readable when its process ends, so this sleeps without a time limit until
    // either one does.
    pollfd ends[2] = {{ownerFd, POLLIN, 0}, {serviceFd, POLLIN, 0}};
    while (::poll(ends, 2, -1) < 0 && errno == EINTR) {
    }
  }
  // Until it is reaped an ended service keeps its pid, so this kill can hit
  // no other process.
  ::kill(service, SIGKILL);
  while (::waitpid(service, nullptr, 0) < 0 && errno == EINTR) {
  }
  ::_exit(0);
}

}  // namespace

// Without the environment variable the folder lies beside the program's own: "/opt/x/bin/server"
// gives "/opt/x/var/services".
std::string ServiceControl::defaultStateFolder() {
  const char* env = std::getenv(kEnvStateFolder);
  if (env && *env) return env;
  const std::string exe = executablePath();
  const std::string bin = parentFolder(exe);
  return parentFolder(bin) + "/var/services";
}

// Trailing slashes go, so "/srv/state//" becomes "/srv/state", while a lone "/" is kept.
ServiceControl::ServiceControl(std::string stateFolder) : stateFolder_(std::move(stateFolder)) {
  while (stateFolder_.size() > 1 && stateFolder_.back() == '/') stateFolder_.pop_back();
}

bool ServiceControl::open(uint32_t& error) { return makeFolders(stateFolder_, error); }

// A name becomes part of a path, so separators and the two dot names are refused. The cast matters
// for UTF-8: where char is signed, bytes from 0x80 up would be negative and fail as control
// characters.
bool ServiceControl::validServiceName(const std::string& name) {
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

std::string ServiceControl::recordFolder(const std::string& name) const {
  return stateFolder_ + "/" + recordFolderName(name);
}

std::string ServiceControl::parametersPath(const std::string& name) const {
  return recordFolder(name) + "/parameters.ini";
}

std::string ServiceControl::eventLogPath(const std::string& log) const {
  return stateFolder_ + "/eventlog/" + recordFolderName(log) + ".ini";
}

// Works under the state folder's lock from the first check to the last write, so two processes
// cannot both find the same name free. A failure while writing the password or the record removes
// the folder again.
bool ServiceControl::createService(const ServiceConfig& config, const std::string& password,
                                   uint32_t& error) {
  if (!validServiceName(config.name)) {
    error = kErrorInvalidName;
    return false;
  }
  if (config.commandLine.empty() || config.displayName.size() > 256) {
    error = kErrorInvalidParameter;
    return false;
  }
  if (!open(error)) return false;
  FileLock lock(stateFolder_ + "/.lock", true);
  if (!lock.held(error)) return false;

  ServiceConfig record = config;
  if (record.displayName.empty()) record.displayName = record.name;
  const std::string folder = recordFolder(record.name);
  if (fileExists(folder + "/service.ini")) {
    error = fileExists(folder + "/deleted") ? kErrorServiceMarkedForDelete : kErrorServiceExists;
    // A marked service still blocks its name while its process runs; removeIfMarked then returns
    // false and the error set above stands.
    if (error == kErrorServiceMarkedForDelete && removeIfMarked(record.name)) {
      // The marked service has stopped meanwhile; its name is free again.
    } else {
      return false;
    }
  }
  // Display names are unique too, and no display name may equal another
  // service's name.
  for (const auto& installed : installedServices(*this)) {
    const ServiceConfig& oc = installed.second;
    // Compared without regard to case. If "A" is installed with the display name "B", then a new
    // service named "b" is refused, and so is one displayed as "a".
    if (upper(oc.displayName) == upper(record.displayName) ||
        upper(oc.name) == upper(record.displayName) ||
        upper(oc.displayName) == upper(record.name)) {
      error = kErrorDuplicateServiceName;
      return false;
    }
  }

  // A folder without service.ini is no service, so one that already exists is reused.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    error = errorFromErrno(errno);
    return false;
  }
  ::unlink((folder + "/password").c_str());
  // Any older password file has just been removed, so a service created without a password does
  // not inherit one from a reused folder.
  if (!password.empty()) {
    if (!writeFileAtomic(folder + "/password", password, 0600, true, error)) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      return false;
    }
  }
  // Written last, because the existence of service.ini is what makes the folder a service. Until
  // then other calls do not find it.
  if (!writeRecord(folder + "/service.ini", record, error)) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return false;
  }
  error = kErrorSuccess;
  return true;
}

bool ServiceControl::queryConfig(const std::string& name, ServiceConfig& out,
                                 uint32_t& error) const {
  if (!validServiceName(name)) {
    error = kErrorInvalidName;
    return false;
  }
  return readRecord(recordFolder(name) + "/service.ini", out, error);
}

bool ServiceControl::changeDescription(const std::string& name, const std::string& description,
                                       uint32_t& error) {
  ServiceConfig c;
  // Reading the record first makes an unknown service fail here, before writeValue is asked to
  // write into its file.
  if (!queryConfig(name, c, error)) return false;
  ServiceRegistry reg(recordFolder(name) + "/service.ini");
  return reg.writeValue("", "Description", RegistryValue::String(description), true, error);
}

// Completes a deletion that deleteService had to put off. True means that the folder is gone;
// without a mark, or while the process lives, nothing is touched.
bool ServiceControl::removeIfMarked(const std::string& name) {
  const std::string folder = recordFolder(name);
  if (!fileExists(folder + "/deleted")) return false;
  if (readRunState(folder).alive) return false;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  return !ec;
}

bool ServiceControl::queryStatus(const std::string& name, ServiceStatus& out, uint32_t& error) {
  ServiceConfig c;
  if (!queryConfig(name, c, error)) return false;
  const RunState run = readRunState(recordFolder(name));
  // The status is taken before a marked record is removed, so the query that notices the end still
  // returns the final status. The next one finds no service.
  out = visibleStatus(run);
  if (!run.alive) removeIfMarked(name);
  error = kErrorSuccess;
  return true;
}

bool ServiceControl::enumerateServices(std::vector<std::string>& names, uint32_t& error) {
  names.clear();
  DIR* dir = ::opendir(stateFolder_.c_str());
  if (!dir) {
    // No folder yet means nothing is installed.
    error = errno == ENOENT ? kErrorSuccess : errorFromErrno(errno);
    return errno == ENOENT;
  }
  // The entries are collected and the directory is closed before any record is looked at, since
  // removeIfMarked deletes folders from the one being listed.
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(dir)) {
    const std::string entry = e->d_name;
    // "eventlog" holds the log files of eventLogPath and is not a service folder.
    if (entry == "." || entry == ".." || entry == "eventlog") continue;
    folders.push_back(entry);
  }
  ::closedir(dir);
  for (const auto& f : folders) {
    ServiceConfig c;
    uint32_t ignored = 0;
    // Entries that are not services, such as the ".lock" file, have no readable record and drop
    // out here.
    if (!readRecord(stateFolder_ + "/" + f + "/service.ini", c, ignored)) continue;
    if (removeIfMarked(c.name)) continue;
    names.push_back(c.name);
  }
  error = kErrorSuccess;
  return true;
}

// Lists only direct dependents that are not stopped, pending ones included. If A needs B and C
// needs A, asking for B gives A alone.
bool ServiceControl::activeDependents(const std::string& name, std::vector<std::string>& names,
                                      uint32_t& error) {
  names.clear();
  ServiceConfig c;
  if (!queryConfig(name, c, error)) return false;
  for (const auto& [other, oc] : installedServices(*this)) {
    bool depends = false;
    // Compared with the recorded name in upper case, so the spelling used by the caller or in the
    // dependency list makes no difference.
    for (const auto& d : oc.dependencies) depends = depends || upper(d) == upper(c.name);
    if (!depends) continue;
    ServiceStatus os;
    uint32_t ignored = 0;
    if (queryStatus(other, os, ignored) && os.currentState != kServiceStopped)
      names.push_back(other);
  }
  // Directory order is arbitrary; sorting gives callers the same stop order on each run.
  std::sort(names.begin(), names.end());
  error = kErrorSuccess;
  return true;
}

// True covers two outcomes: a service without a live process is removed at once, while a running
// one only gets a marker file. startLocked refuses a marked service, so it cannot come back before
// its folder is removed.
bool ServiceControl::deleteService(const std::string& name, uint32_t& error) {
  ServiceConfig c;
  if (!queryConfig(name, c, error)) return false;
  FileLock lock(stateFolder_ + "/.lock", true);
  if (!lock.held(error)) return false;
  const std::string folder = recordFolder(name);
  if (fileExists(folder + "/deleted")) {
    error = kErrorServiceMarkedForDelete;
    return false;
  }
  if (readRunState(folder).alive) {
    if (!writeFileAtomic(folder + "/deleted", "", 0644, true, error)) return false;
    error = kErrorSuccess;
    return true;
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) {
    error = errorFromErrno(ec.value());
    return false;
  }
  error = kErrorSuccess;
  return true;
}

bool ServiceControl::startService(const std::string& name, uint32_t& error) {
  if (!open(error)) return false;
  return startLocked(name, 0, error);
}

// Starts the dependencies by recursion, then launches the service's own program. Paths, arguments,
// environment and account are prepared before the fork, and the child reports its pid or the errno
// of a failed step through a pipe. True means that the program was launched and its pid recorded,
// not that the service has reached running; StartWithWait polls for that.
bool ServiceControl::startLocked(const std::string& name, int depth, uint32_t& error) {
  if (depth > kMaxDependencyDepth) {
    error = kErrorCircularDependency;
    return false;
  }
  ServiceConfig c;
  if (!queryConfig(name, c, error)) return false;
  const std::string folder = recordFolder(name);
  if (fileExists(folder + "/deleted")) {
    error = kErrorServiceMarkedForDelete;
    return false;
  }
  if (c.startType == kStartDisabled) {
    error = kErrorServiceDisabled;
    return false;
  }

  // Dependencies first, before this record is locked, so a cycle ends in
  // the depth limit instead of waiting on its own lock.
  for (const auto& dep : c.dependencies) {
    ServiceStatus ds;
    uint32_t depError = 0;
    // A dependency that is not installed, or whose status cannot be read, fails the start before
    // anything is launched for this service.
    if (!queryStatus(dep, ds, depError)) {
      error = kErrorServiceDependencyFail;
      return false;
    }
    // Any state other than stopped is enough, start pending included; the dependency is not waited
    // for.
    if (ds.currentState != kServiceStopped) continue;
    if (!startLocked(dep, depth + 1, depError)) {
      // The circular error passes up unchanged through each level, while other causes become a
      // dependency failure. With A and B needing each other, the calls alternate until depth 17
      // exceeds the limit, and the first caller sees the circular error.
      error = depError == kErrorCircularDependency ? depError : kErrorServiceDependencyFail;
      return false;
    }
  }

  FileLock lock(folder + "/.lock", true);
  if (!lock.held(error)) return false;
  // Read under the lock, which is held until the new pid file is written. Of two starts at the
  // same time, the second therefore sees the first one's process.
  const RunState run = readRunState(folder);
  // A process that has reported stopped but not yet exited does not block a new start.
  if (run.alive && !(run.reported && run.status.currentState == kServiceStopped)) {
    error = kErrorServiceAlreadyRunning;
    return false;
  }

  // Everything the child needs is prepared here: after fork in a threaded
  // process only async-signal-safe calls are allowed.
  const std::vector<std::string> words = splitCommandLine(c.commandLine);
  // The program needs an absolute path: nothing is searched for, and the child changes its folder
  // before execve.
  if (words.empty() || words[0].empty() || words[0][0] != '/') {
    error = kErrorFileNotFound;
    return false;
  }
  // Checked before the fork, so that a missing or non-executable program fails before the former
  // run's files are removed.
  if (::access(words[0].c_str(), X_OK) != 0) {
    error = errorFromErrno(errno);
    return false;
  }
  std::vector<char*> argv;
  // These pointers lead into words, which must not change until the child has called execve.
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  const std::string nameVar = std::string(kEnvServiceName) + "=";
  const std::string folderVar = std::string(kEnvStateFolder) + "=";
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // Inherited copies of the two variables are dropped, or a service started by another service
    // would get the starter's name as well as its own.
    if (entry.compare(0, nameVar.size(), nameVar) == 0 ||
        entry.compare(0, folderVar.size(), folderVar) == 0)
      continue;
    envStore.push_back(entry);
  }
  envStore.push_back(nameVar + c.name);
  envStore.push_back(folderVar + stateFolder_);
  std::vector<char*> envp;
  // Pointers are taken only once envStore is complete, since a push_back could move the strings.
  for (auto& e : envStore) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!c.account.empty()) {
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwnam_r(c.account.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || !found) {
      error = kErrorServiceLogonFailed;
      return false;
    }
    // A service set to the account already in use needs no switch, so this case works without
    // root.
    if (found->pw_uid != ::geteuid()) {
      if (::geteuid() != 0) {
        // Only root can run a program as another account.
        error = kErrorServiceLogonFailed;
        return false;
      }
      switchUser = true;
      uid = found->pw_uid;
      gid = found->pw_gid;
      int count = 64;
      groups.resize(static_cast<std::size_t>(count));
      // If 64 entries are too few, the call fails and puts the needed number in count; with 70
      // groups the list grows to 70 and is filled again. The last resize cuts it to the number
      // found, as setgroups takes the whole vector.
      if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(found->pw_name, gid, groups.data(), &count);
      }
      groups.resize(static_cast<std::size_t>(count));
    }
  }

  // The former run's files must go before the fork: the new program may write its status at any
  // time after it, and a later unlink could delete that report.
  const std::string workDir = parentFolder(words[0]);
  ::unlink((folder + "/status").c_str());
  ::unlink((folder + "/pid").c_str());
  // Emptied at each start, then shared by the service's standard output and standard error.
  const int out = ::open((folder + "/output.txt").c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0640);
  const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || devnull < 0) {
    error = errorFromErrno(errno);
    if (out >= 0) ::close(out);
    if (devnull >= 0) ::close(devnull);
    return false;
  }
  if (switchUser && ::fchown(out, uid, gid) != 0) {
    // The service may then fail to write its console output; not fatal.
  }
  const pid_t owner = testServiceOwner();
  // Close-on-exec turns a successful execve into a signal of its own: it closes the service's
  // write end and the launcher reads end of file. A failed one leaves the end open for the errno
  // message.
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    error = errorFromErrno(errno);
    ::close(out);
    ::close(devnull);
    return false;
  }

  const pid_t first = ::fork();
  if (first < 0) {
    error = errorFromErrno(errno);
    ::close(out);
    ::close(devnull);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return false;
  }
  if (first == 0) {
    // Intermediate child: a new session, then the service in a grandchild so
    // it is no session leader and is adopted by init when this one exits.
    ::close(pipefd[0]);
    ::setsid();
    const pid_t second = ::fork();
    if (second < 0) {
      LaunchMessage m{'E', errno};
      writeAll(pipefd[1], &m, sizeof m);
      ::_exit(1);
    }
    if (second > 0) {
      // In a test the grandchild is the service's keeper, which reports it.
      if (owner <= 0) {
        LaunchMessage m{'P', static_cast<int32_t>(second)};
        writeAll(pipefd[1], &m, sizeof m);
      }
      ::_exit(0);
    }
    pid_t keeper = 0;
    if (owner > 0) {
      // Taken before the fork, so the service can later compare it with its parent's pid.
      keeper = ::getpid();
      // Reaped by the keeper itself, so its pid stays the service's until then.
      ::signal(SIGCHLD, SIG_DFL);
      const pid_t service = ::fork();
      if (service < 0) {
        LaunchMessage m{'E', errno};
        writeAll(pipefd[1], &m, sizeof m);
        ::_exit(1);
      }
      // keepServiceWithOwner never returns, so only the service itself goes on past this point.
      if (service > 0) keepServiceWithOwner(owner, service, pipefd[1], devnull);
    }
    // Blocked and ignored signals survive execve. Without this reset a caller that blocks SIGTERM
    // would start services that cannot be told to stop.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGPIPE, SIGCHLD, SIGQUIT})
      ::signal(sig, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // Runs after the dup2 calls, since out and devnull are closed here. The pipe stays open for
    // reporting a failure below.
    closeInheritedFds(pipefd[1]);
    ::umask(022);
    int failed = 0;
    if (switchUser) {
      // The order matters: once setuid has given up root, the groups can no longer be changed.
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 ||
          ::setuid(uid) != 0)
        failed = errno ? errno : EPERM;
    }
    if (!failed && ::chdir(workDir.c_str()) != 0) {
      // A missing work folder is not fatal: the servers find their files
      // through their own path.
      (void)::chdir("/");
    }
    // After the change of account, which clears a parent-death signal.
    if (!failed && keeper > 0) {
      // The keeper may itself be killed: the service then goes too.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The death signal covers only a parent that dies after prctl. If the keeper went before it,
      // the parent's pid has already changed and the service ends itself.
      if (::getppid() != keeper) ::_exit(127);
    }
    if (!failed) {
      ::execve(argv[0], argv.data(), envp.data());
      failed = errno;
    }
    LaunchMessage m{'E', failed};
    writeAll(pipefd[1], &m, sizeof m);
    ::_exit(127);
  }

  ::close(pipefd[1]);
  ::close(out);
  ::close(devnull);
  int servicePid = 0;
  int launchErrno = 0;
  LaunchMessage m{};
  std::size_t got = 0;
  // Reads until end of file, which needs each write end closed, the launcher's own included. Two
  // processes may write, so 'P' and 'E' can come in either order; got collects a message that
  // arrives in pieces.
  for (;;) {
    const ssize_t n = ::read(pipefd[0], reinterpret_cast<char*>(&m) + got, sizeof m - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof m) {
      if (m.tag == 'P') servicePid = m.value;
      if (m.tag == 'E') launchErrno = m.value;
      got = 0;
    }
  }
  ::close(pipefd[0]);
  int wstatus = 0;
  // Only the intermediate child is the launcher's to reap, and it exits as soon as its fork is
  // done.
  while (::waitpid(first, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // An 'E' outweighs a 'P': the pid is sent once the fork works, even if execve then fails.
  if (launchErrno != 0 || servicePid <= 0) {
    error = launchErrno ? errorFromErrno(launchErrno) : kErrorInvalidFunction;
    // EPERM after a requested switch of account is reported as a failed logon.
    if (launchErrno == EPERM && switchUser) error = kErrorServiceLogonFailed;
    return false;
  }
  PidFile pid;
  pid.pid = servicePid;
  // If the process has already ended, startTime stays 0, and the pid file then carries no start
  // time to compare.
  processInfo(servicePid, pid.startTime);
  std::ostringstream text;
  text << pid.pid << ' ' << pid.startTime << '\n';
  // Without a pid file later calls could neither see nor control the service, so a failed write
  // ends it again.
  if (!writeFileAtomic(folder + "/pid", text.str(), 0644, false, error)) {
    ::kill(servicePid, SIGTERM);
    return false;
  }
  error = kErrorSuccess;
  return true;
}

// Sends the control as a signal and returns without waiting for its effect. status is the state
// from before the signal, also on later failures, so callers must query again to see the change.
bool ServiceControl::controlService(const std::string& name, uint32_t control,
                                    ServiceStatus& status, uint32_t& error) {
  ServiceConfig c;
  if (!queryConfig(name, c, error)) return false;
  const std::string folder = recordFolder(name);
  const RunState run = readRunState(folder);
  status = visibleStatus(run);
  if (!run.alive || status.currentState == kServiceStopped) {
    if (!run.alive) removeIfMarked(name);
    error = kErrorServiceNotActive;
    return false;
  }
  if (control == kControlInterrogate) {
    error = kErrorSuccess;
    return true;
  }
  int sig = 0;
  // The bit that controlsAccepted must contain for the control to be sent to a service that has
  // reported.
  uint32_t accept = 0;
  switch (control) {
    case kControlStop:
      sig = SIGTERM;
      accept = kAcceptStop;
      break;
    case kControlShutdown:
      sig = SIGTERM;
      accept = kAcceptShutdown;
      break;
    case kControlPause:
    case kControlContinue:
      sig = control == kControlPause ? SIGUSR1 : SIGUSR2;
      accept = kAcceptPauseContinue;
      break;
    case kControlParamChange:
      sig = SIGHUP;
      accept = kAcceptParamChange;
      break;
    default:
      error = kErrorInvalidServiceControl;
      return false;
  }
  if (run.reported) {
    // No accepted controls at all means that the service cannot take one in its present state.
    // Some, but not this one, means that the control does not fit the service: one that accepts
    // only stop answers a pause with kErrorInvalidServiceControl.
    if (status.controlsAccepted == 0) {
      error = kErrorServiceCannotAcceptCtrl;
      return false;
    }
    if ((status.controlsAccepted & accept) == 0) {
      error = kErrorInvalidServiceControl;
      return false;
    }
  } else if (control != kControlStop) {
    // A program that has not reported yet can only be told to stop; SIGTERM
    // ends it even before it handles controls.
    error = kErrorServiceCannotAcceptCtrl;
    return false;
  }
  // Active dependents hold back only a stop; a shutdown uses the same SIGTERM but goes through
  // without this check.
  if (control == kControlStop) {
    std::vector<std::string> dependents;
    if (activeDependents(c.name, dependents, error) && !dependents.empty()) {
      error = kErrorDependentServicesRunning;
      return false;
    }
  }
  if (::kill(run.pid.pid, sig) != 0) {
    error = errorFromErrno(errno);
    return false;
  }
  error = kErrorSuccess;
  return true;
}

// Splits at spaces and tabs outside double quotes; quotes group text and are dropped. The line
// "/opt/my app/srv" -n "" gives three words, the last one empty. A quote left open runs to the end
// of the line.
std::vector<std::string> ServiceControl::splitCommandLine(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string word;
    bool quoted = false;
    while (i < n) {
      const char ch = line[i];
      if (!quoted && (ch == ' ' || ch == '\t')) break;
      if (ch == '\\') {
        std::size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          // Before a quote, each pair of backslashes gives one, and an odd one left over makes the
          // quote literal. Three backslashes and a quote give \" as text; two give one backslash,
          // and the quote then opens or closes quoting on the next turn.
          word.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            word += '"';
            ++i;
          }
        } else {
          // Backslashes not followed by a quote are ordinary text and keep their number.
          word.append(slashes, '\\');
        }
        continue;
      }
      if (ch == '"') {
        quoted = !quoted;
        ++i;
        continue;
      }
      word += ch;
      ++i;
    }
    words.push_back(word);
  }
  return words;
}

// The reverse of splitCommandLine: one word quoted so that splitting gives it back unchanged, with
// spaces, quotes, backslashes or no characters at all.
std::string ServiceControl::quoteArgument(const std::string& word) {
  std::string out = "\"";
  std::size_t slashes = 0;
  for (char ch : word) {
    if (ch == '\\') {
      ++slashes;
      continue;
    }
    if (ch == '"') {
      // One backslash before a quote becomes three: two stand for the backslash and the third
      // makes the quote literal.
      out.append(slashes * 2 + 1, '\\');
      out += '"';
    } else {
      out.append(slashes, '\\');
      out += ch;
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace WexService
}  // namespace TorvikServer
