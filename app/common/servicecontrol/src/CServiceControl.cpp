/*
 * Drives one service at a time through an object that acts as a handle but holds only a name and
 * two open flags. Open checks that the service's record exists, and later calls pass the stored
 * name to the manager, which works on the files and processes. Query and send calls return without
 * waiting; the waiting calls build on them by polling the status between sleeps. Stopping goes
 * through active dependents first, each with its own object on the same manager. Query and send
 * calls that fail leave their code in lastError_.
 */
#include "common/CServiceControl.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace TorvikServer {
namespace WexService {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kErrorInvalidHandle = 6;
// Dependents of dependents are stopped first; a cycle of records (which the
// layer never starts) must not recurse for ever.
constexpr int kMaxDependentDepth = 16;

uint64_t elapsedMs(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

void sleepMs(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string openFailureText(const std::string& name, uint32_t error) {
  const char* reason;
  switch (error) {
    case kErrorAccessDenied:
      reason = "SCM句柄权限不够。";
      break;
    case kErrorInvalidHandle:
      reason = "SCM句柄无效。";
      break;
    case kErrorInvalidName:
      reason = "服务名无效。";
      break;
    case kErrorServiceDoesNotExist:
      reason = "服务不存在。";
      break;
    default:
      reason = "未知。";
      break;
  }
  return "得到服务" + name + "的句柄失败!原因:" + reason;
}

}  // namespace

// manager_ is taken from ownManager_, so ownManager_ must be declared before it in the class:
// members are initialised in declaration order.
CServiceControl::CServiceControl()
    : ownManager_(new ServiceControl()), manager_(ownManager_.get()) {}

// The manager is borrowed here and must outlive this object.
CServiceControl::CServiceControl(ServiceControl& manager) : manager_(&manager) {}

CServiceControl::~CServiceControl() { CloseHandles(); }

// Only flags are cleared. manager_ stays set, so Open can be called again on the same object.
void CServiceControl::CloseHandles() {
  serviceOpen_ = false;
  managerOpen_ = false;
}

bool CServiceControl::Open(const std::string& serviceName, uint32_t desiredAccess,
                           std::string& errorText) {
  (void)desiredAccess;
  CloseHandles();
  uint32_t e = 0;
  // The manager is its state folder, made when it is missing.
  struct stat st {};
  // The folder is created only when stat cannot find it, so opening a service in an existing state
  // folder writes nothing.
  if (::stat(manager_->stateFolder().c_str(), &st) != 0 && !manager_->open(e)) {
    lastError_ = e;
    errorText = "打开SCManager失败!!!";
    return false;
  }
  managerOpen_ = true;
  // A handle needs the service's record to exist; reading it is the work
  // of the calls made on the handle. Every status query is made through an
  // open handle, so this check stays cheap.
  if (!ServiceControl::validServiceName(serviceName)) {
    e = kErrorInvalidName;
  } else if (::stat((manager_->recordFolder(serviceName) + "/service.ini").c_str(), &st) != 0) {
    // errno still belongs to the stat in the condition above, so no other call may come between
    // them. Failures other than EACCES count as a service that does not exist.
    e = errno == EACCES ? kErrorAccessDenied : kErrorServiceDoesNotExist;
  }
  if (e != kErrorSuccess) {
    lastError_ = e;
    errorText = openFailureText(serviceName, e);
    CloseHandles();
    return false;
  }
  // The name is stored only once the checks have passed; after a failed Open the flags are down
  // and the calls below refuse to use an older name.
  name_ = serviceName;
  serviceOpen_ = true;
  lastError_ = kErrorSuccess;
  return true;
}

bool CServiceControl::Open(const std::string& serviceName, uint32_t desiredAccess) {
  std::string ignored;
  return Open(serviceName, desiredAccess, ignored);
}

bool CServiceControl::QueryStatus(ServiceStatus& status) {
  uint32_t ignored = 0;
  return QueryStatus(status, ignored);
}

// On failure the code goes both to the caller and to lastError_. A successful query leaves
// lastError_ as it was, so it can still hold the code of an earlier failure.
bool CServiceControl::QueryStatus(ServiceStatus& status, uint32_t& error) {
  if (!serviceOpen_) {
    error = lastError_ = kErrorInvalidHandle;
    return false;
  }
  if (manager_->queryStatus(name_, status, error)) return true;
  lastError_ = error;
  return false;
}

bool CServiceControl::SendStart() {
  // Preset for the closed handle: the && then skips startService, and this code is the one
  // reported.
  uint32_t e = kErrorInvalidHandle;
  if (serviceOpen_ && manager_->startService(name_, e)) return true;
  lastError_ = e;
  return false;
}

bool CServiceControl::SendStop() { return SendControl(kControlStop); }

bool CServiceControl::SendContinue() { return SendControl(kControlContinue); }

bool CServiceControl::SendControl(uint32_t control) {
  ServiceStatus status;
  uint32_t e = kErrorInvalidHandle;
  if (serviceOpen_ && manager_->controlService(name_, control, status, e)) return true;
  lastError_ = e;
  return false;
}

void CServiceControl::SleepHint(uint32_t waitHintMs) const {
  // A tenth of the hint, held within the limits: a hint of 3000 asks for 300 ms. The upper limit
  // is applied last and wins if the two ever conflict.
  uint64_t ms = waitHintMs / 10;
  if (ms < limits_.minSleepMs) ms = limits_.minSleepMs;
  if (ms > limits_.maxSleepMs) ms = limits_.maxSleepMs;
  sleepMs(ms);
}

// True only if the service was seen running. One that is already running is not started again, and
// a start that ends in another state, such as stopped, gives false.
bool CServiceControl::StartWithWait() {
  ServiceStatus status;
  if (!QueryStatus(status)) return false;
  if (status.currentState == kServiceRunning) return true;
  if (!SendStart() || !QueryStatus(status)) return false;

  const Clock::time_point started = Clock::now();
  Clock::time_point waitStart = started;
  uint32_t checkPoint = status.checkPoint;
  while (status.currentState == kServiceStartPending) {
    SleepHint(status.waitHint);
    if (!QueryStatus(status)) return false;
    // However steadily a service reports progress, no start holds its
    // caller past the overall limit.
    if (elapsedMs(started) > limits_.startLimitMs) break;
    // A higher check point counts as progress and restarts the hint's clock. With a hint of 5000
    // and a step from 1 to 2 seen after 4 s, the wait goes on until about 9 s after the start;
    // without that step it ends soon after 5 s.
    if (status.checkPoint > checkPoint) {
      waitStart = Clock::now();
      checkPoint = status.checkPoint;
    } else if (elapsedMs(waitStart) > status.waitHint) {
      break;
    }
  }
  // Both breaks come after a fresh query, so a service that reached running in the last poll still
  // counts as started.
  return status.currentState == kServiceRunning;
}

bool CServiceControl::StopWithWait() { return StopWithWait(0); }

bool CServiceControl::StopDependents() { return StopDependents(0); }

bool CServiceControl::StopWithWait(int depth) {
  // Taken before anything else, so the time spent on a pending stop and on the dependents counts
  // against the same stopLimitMs as the service's own stop.
  const Clock::time_point started = Clock::now();
  ServiceStatus status;
  if (!QueryStatus(status)) return false;
  if (status.currentState == kServiceStopped) return true;

  // A stop already under way is waited out instead of being sent again. If the service leaves the
  // pending state without stopping, the normal stop below follows.
  while (status.currentState == kServiceStopPending) {
    SleepHint(status.waitHint);
    if (!QueryStatus(status)) return false;
    if (status.currentState == kServiceStopped) return true;
    if (elapsedMs(started) > limits_.stopLimitMs) return false;
  }

  // The manager refuses a stop while dependents are active, so they must be down before SendStop.
  if (!StopDependents(depth)) return false;
  if (!SendStop() || !QueryStatus(status)) return false;
  while (status.currentState != kServiceStopped) {
    SleepHint(status.waitHint);
    if (!QueryStatus(status)) return false;
    if (status.currentState == kServiceStopped) break;
    if (elapsedMs(started) > limits_.stopLimitMs) return false;
  }
  return true;
}

bool CServiceControl::StopDependents(int depth) {
  if (!serviceOpen_ || depth > kMaxDependentDepth) return false;
  const Clock::time_point started = Clock::now();
  std::vector<std::string> dependents;
  uint32_t e = 0;
  if (!manager_->activeDependents(name_, dependents, e)) {
    lastError_ = e;
    return false;
  }
  // The list holds direct dependents only. Theirs are reached by the recursion through
  // StopWithWait, one level deeper each time.
  for (const std::string& name : dependents) {
    CServiceControl dependent(*manager_);
    dependent.setWaitLimits(limits_);
    if (!dependent.Open(name, kServiceAllAccess) || !dependent.StopWithWait(depth + 1)) {
      // Copied now because the dependent's object, and its error with it, ends with this loop
      // pass.
      lastError_ = dependent.lastError();
      return false;
    }
    ServiceStatus status;
    if (!dependent.QueryStatus(status)) return false;
    // StopWithWait has already seen this dependent stopped, so the loop runs only if it became
    // active again in between.
    while (status.currentState != kServiceStopped) {
      dependent.SleepHint(status.waitHint);
      if (!dependent.QueryStatus(status)) return false;
      if (status.currentState != kServiceStopped && elapsedMs(started) > limits_.stopLimitMs)
        return false;
    }
  }
  return true;
}

// Polls for as long as awaited returns true for the state. A failed query uses up a poll too,
// unless endOnQueryError ends the wait. The sleep also follows the last poll: 3 polls of 100 ms
// give TimedOut after about 300 ms, and maxPolls 0 gives it without any query.
CServiceControl::WaitEnd CServiceControl::WaitWhile(
    const std::function<bool(uint32_t state)>& awaited, uint64_t maxPolls, uint32_t pollMs,
    bool endOnQueryError, uint32_t& error) {
  for (uint64_t polls = 0; polls < maxPolls; ++polls) {
    ServiceStatus status;
    status.currentState = 0;
    const bool queried = QueryStatus(status, error);
    if (queried && !awaited(status.currentState)) return WaitEnd::Reached;
    if (!queried && endOnQueryError) return WaitEnd::QueryFailed;
    sleepMs(pollMs);
  }
  return WaitEnd::TimedOut;
}

CServiceControl::WaitEnd CServiceControl::WaitForState(uint32_t target, uint64_t maxPolls,
                                                       uint32_t pollMs, bool endOnQueryError,
                                                       uint32_t& error) {
  // WaitWhile wants the condition for going on, hence the inverted comparison with the target.
  return WaitWhile([target](uint32_t state) { return state != target; }, maxPolls, pollMs,
                   endOnQueryError, error);
}

}  // namespace WexService
}  // namespace TorvikServer
