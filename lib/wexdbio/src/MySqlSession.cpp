/*
 * Thin wrappers over one Connector/C session, which keep no state and leave it to the caller to
 * use a session from one thread at a time.
 */
#include "MySqlSession.h"

#include <poll.h>

#include <cstring>

#include <errmsg.h>
#include <mysql.h>

namespace wexdbio {

bool mysqlRun(st_mysql* conn, const std::string& statement) {
  const char* text = statement.c_str();
  return mysql_real_query(conn, text, std::strlen(text)) == 0;
}

void mysqlDrainResults(st_mysql* conn) {
  for (;;) {
    if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    // Both -1 (no more results) and a positive error code end the loop.
    if (mysql_next_result(conn) != 0) break;
  }
}

bool mysqlLooksAlive(st_mysql* conn) {
  const my_socket fd = mysql_get_socket(conn);
  if (fd < 0) return false;
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  // The zero time-out returns at once: 0 is a quiet socket, 1 is data or a hang-up.
  const int n = ::poll(&p, 1, 0);
  if (n < 0) return false;
  return n == 0;
}

bool mysqlAutocommitOn(st_mysql* conn) {
  unsigned int status = 0;
  if (mariadb_get_infov(conn, MARIADB_CONNECTION_SERVER_STATUS, &status) != 0) return false;
  return (status & SERVER_STATUS_AUTOCOMMIT) != 0;
}

bool mysqlConnectionLost(unsigned int error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST;
}

}  // namespace wexdbio
