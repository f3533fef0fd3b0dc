// Small helpers over one Connector/C session, shared by the pool and the
// MySQL back end.
#pragma once

#include <string>

struct st_mysql;

namespace wexdbio {

// Sends the text up to its first zero byte, as the statement it is.
bool mysqlRun(st_mysql* conn, const std::string& statement);
// Reads and frees whatever results the last statement left, so the session
// is ready for the next caller.
void mysqlDrainResults(st_mysql* conn);
// Whether an idle session is still usable without a round trip: the server
// sends nothing unasked, so anything readable (end of stream, a kill notice)
// means it has gone.
bool mysqlLooksAlive(st_mysql* conn);
// The server's last word on autocommit for this session.
bool mysqlAutocommitOn(st_mysql* conn);
// Client errors that mean the session is gone.
bool mysqlConnectionLost(unsigned int error);

}  // namespace wexdbio
