// Periods of the database library that tests shorten. Production values are
// the defaults.
#pragma once

#include <chrono>

namespace wexdbio {

// How long a caller of the MySQL pool waits for a connection when every one
// it may open is lent out; then the operation fails with code 1.
std::chrono::milliseconds mysqlPoolWaitLimit();
void setMysqlPoolWaitLimit(std::chrono::milliseconds limit);

// How long a caller of the ODBC pool waits with nothing idle before the pool
// opens one more connection: more than 10 seconds.
std::chrono::milliseconds odbcPoolGrowAfter();
void setOdbcPoolGrowAfter(std::chrono::milliseconds wait);

// The period of every back end's health check, 30 seconds; a period of
// zero or less sets it back to that.
std::chrono::milliseconds healthCheckPeriod();
void setHealthCheckPeriod(std::chrono::milliseconds period);

// How long one statement may wait for the database to take its text
// (write) and to answer (read), in seconds: a server that stops answering
// fails the statement then instead of after the system's TCP time-out.
// Both 30 seconds by default; zero or less sets a default back.
std::chrono::seconds statementReadTimeout();
std::chrono::seconds statementWriteTimeout();
void setStatementTimeouts(std::chrono::seconds read, std::chrono::seconds write);

// How long a pool whose every connection is lent may go with none coming
// back before its callers fail at once instead of waiting (2000 ms; zero or
// less sets the default back).
std::chrono::milliseconds poolStallAfter();
void setPoolStallAfter(std::chrono::milliseconds period);

// How often a pool whose database stopped answering tries one fresh
// connect (1 s; zero or less sets the default back).
std::chrono::milliseconds poolProbeInterval();
void setPoolProbeInterval(std::chrono::milliseconds interval);

}  // namespace wexdbio
