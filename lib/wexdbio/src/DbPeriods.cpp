#include "DbPeriods.h"

#include <atomic>

namespace wexdbio {

namespace {
std::atomic<long long> gMysqlWaitMs{10000};
std::atomic<long long> gOdbcGrowMs{10000};
std::atomic<long long> gHealthCheckMs{30000};
}  // namespace

std::chrono::milliseconds mysqlPoolWaitLimit() { return std::chrono::milliseconds(gMysqlWaitMs.load()); }
void setMysqlPoolWaitLimit(std::chrono::milliseconds limit) { gMysqlWaitMs = limit.count(); }

std::chrono::milliseconds odbcPoolGrowAfter() { return std::chrono::milliseconds(gOdbcGrowMs.load()); }
void setOdbcPoolGrowAfter(std::chrono::milliseconds wait) { gOdbcGrowMs = wait.count(); }

std::chrono::milliseconds healthCheckPeriod() { return std::chrono::milliseconds(gHealthCheckMs.load()); }
void setHealthCheckPeriod(std::chrono::milliseconds period) {
  gHealthCheckMs = period.count() > 0 ? period.count() : 30000;
}

}  // namespace wexdbio
