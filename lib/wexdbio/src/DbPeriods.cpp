/*
 * Holds the process-wide periods and time limits of the database layer, one atomic number each, so
 * that any thread can read or change them without a lock. The values are plain counts in the unit
 * their suffix names, and the accessors convert them to and from chrono durations.
 */
#include "DbPeriods.h"

#include <atomic>

namespace wexdbio {

namespace {
std::atomic<long long> gMysqlWaitMs{10000};
std::atomic<long long> gOdbcGrowMs{10000};
std::atomic<long long> gHealthCheckMs{30000};
// Both the starting value and the fallback of the two statement time-outs, which keeps those two
// in step.
constexpr long long kStatementTimeoutSeconds = 30;
std::atomic<long long> gReadTimeoutS{kStatementTimeoutSeconds};
std::atomic<long long> gWriteTimeoutS{kStatementTimeoutSeconds};
constexpr long long kStallMs = 2000;
constexpr long long kProbeMs = 1000;
std::atomic<long long> gStallMs{kStallMs};
std::atomic<long long> gProbeMs{kProbeMs};
}  // namespace

std::chrono::milliseconds mysqlPoolWaitLimit() { return std::chrono::milliseconds(gMysqlWaitMs.load()); }
// Stores the count as given; zero or less is not replaced here, unlike in setHealthCheckPeriod.
void setMysqlPoolWaitLimit(std::chrono::milliseconds limit) { gMysqlWaitMs = limit.count(); }

std::chrono::milliseconds odbcPoolGrowAfter() { return std::chrono::milliseconds(gOdbcGrowMs.load()); }
void setOdbcPoolGrowAfter(std::chrono::milliseconds wait) { gOdbcGrowMs = wait.count(); }

std::chrono::milliseconds healthCheckPeriod() { return std::chrono::milliseconds(gHealthCheckMs.load()); }
// Zero or less brings back 30000 ms. DBIO reads the period whenever it arms a wait, so a wait
// already pending keeps its old expiry.
void setHealthCheckPeriod(std::chrono::milliseconds period) {
  gHealthCheckMs = period.count() > 0 ? period.count() : 30000;
}

std::chrono::seconds statementReadTimeout() { return std::chrono::seconds(gReadTimeoutS.load()); }
std::chrono::seconds statementWriteTimeout() { return std::chrono::seconds(gWriteTimeoutS.load()); }
// Each limit is judged by itself: a read of 5 and a write of 0 give 5 and 30 seconds.
void setStatementTimeouts(std::chrono::seconds read, std::chrono::seconds write) {
  gReadTimeoutS = read.count() > 0 ? read.count() : kStatementTimeoutSeconds;
  gWriteTimeoutS = write.count() > 0 ? write.count() : kStatementTimeoutSeconds;
}

std::chrono::milliseconds poolStallAfter() { return std::chrono::milliseconds(gStallMs.load()); }
void setPoolStallAfter(std::chrono::milliseconds period) { gStallMs = period.count() > 0 ? period.count() : kStallMs; }

std::chrono::milliseconds poolProbeInterval() { return std::chrono::milliseconds(gProbeMs.load()); }
void setPoolProbeInterval(std::chrono::milliseconds interval) {
  gProbeMs = interval.count() > 0 ? interval.count() : kProbeMs;
}

}  // namespace wexdbio
