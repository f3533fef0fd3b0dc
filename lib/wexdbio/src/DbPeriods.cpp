#include "DbPeriods.h"

#include <atomic>

namespace wexdbio {

namespace {
std::atomic<long long> gMysqlWaitMs{10000};
std::atomic<long long> gOdbcGrowMs{10000};
}  // namespace

std::chrono::milliseconds mysqlPoolWaitLimit() { return std::chrono::milliseconds(gMysqlWaitMs.load()); }
void setMysqlPoolWaitLimit(std::chrono::milliseconds limit) { gMysqlWaitMs = limit.count(); }

std::chrono::milliseconds odbcPoolGrowAfter() { return std::chrono::milliseconds(gOdbcGrowMs.load()); }
void setOdbcPoolGrowAfter(std::chrono::milliseconds wait) { gOdbcGrowMs = wait.count(); }

}  // namespace wexdbio
