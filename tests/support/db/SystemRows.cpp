/*
 * Fills tables for tests by pasting values into INSERT statements, and lists the settings that
 * lead a backend to the same database server. Text from the caller goes through quoted(), apart
 * from a group's status. Rows of the system database are sent as they are, while those of a tenant
 * go through execPlain, which first fixes how the session reads backslashes.
 */
#include "db/SystemRows.h"

namespace wextest {
namespace {

// A literal for the tests' own values, which hold no quotes of note.
std::string quoted(const std::string& text) {
  // O'Brien becomes 'O''Brien'; a backslash passes unchanged and means what the session's sql_mode
  // makes of it.
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void addSaasRow(const TestDatabase& system, const std::string& id, const std::string& dbname) {
  system.exec("INSERT INTO sys_saas (SAAS_ID, SAAS_NAME, SAAS_DBNAME, SAAS_STATUS) VALUES (" +
              quoted(id) + ", 'tenant', " + quoted(dbname) + ", 1)");
}

void addServerRow(const TestDatabase& system, const std::string& id, const std::string& name,
                  int type, int port) {
  // port goes into SERVER_LOCALPORT; SERVER_PORT is 0 in every row.
  system.exec(
      "INSERT INTO sys_server (SERVER_ID, SERVER_NAME, SERVER_IP, SERVER_PORT, SERVER_LOCALIP, "
      "SERVER_LOCALPORT, SERVER_TYPE, SERVER_STATUS) VALUES (" + quoted(id) + ", " + quoted(name) +
      ", '127.0.0.1', 0, '127.0.0.1', " + std::to_string(port) + ", " + std::to_string(type) +
      ", 1)");
}

std::vector<std::pair<std::string, std::string>> systemIniKeys(const TestDatabase& system,
                                                               int poolSize) {
  const auto& db = MariaDbFixture::instance();
  return {{"DBType", "mariadb"},
          {"DBServer", db.host()},
          {"DBPort", std::to_string(db.port())},
          {"DBName", system.name()},
          {"DBUser", db.user()},
          {"DBPassword", db.password()},
          {"DBPoolSize", std::to_string(poolSize)}};
}

namespace {

void execPlain(const TestDatabase& tenant, const std::string& sql) {
  // Both statements travel in one exec, so the mode holds in the session that runs the insert. It
  // replaces the session's whole mode list.
  tenant.exec("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES,STRICT_TRANS_TABLES'; " + sql);
}

}  // namespace

void addGroupRow(const TestDatabase& tenant, const std::string& id, const std::string& name,
                 const std::string& status, const std::string& owner) {
  // status is pasted without quotes and must be valid SQL by itself. The user count stays '200',
  // whatever addGroupMembers adds.
  execPlain(tenant,
            "INSERT INTO hs_group (GROUP_ID, GROUP_NAME, GROUP_DESC, GROUP_TYPE, GROUP_CREATE_ID, "
            "GROUP_CREATE_NAME, GROUP_CREATE_DATE, GROUP_PHOTO, GROUP_USERCOUNT, GROUP_STATUS) VALUES (" +
                quoted(id) + ", " + quoted(name) + ", 'about', 1, " + quoted(owner) +
                ", 'Owner Name', 1700000000000000, 'pic.png', '200', " + status + ")");
}

void addGroupMembers(const TestDatabase& tenant, const std::string& group,
                     const std::vector<std::string>& users) {
  // Group g1 with user ann gives member id g1-ann; an empty list inserts nothing.
  for (const auto& u : users)
    execPlain(tenant, "INSERT INTO hs_group_member (MEMBER_ID, GROUP_ID, USER_ID, USER_NICK) VALUES (" +
                          quoted(group + "-" + u) + ", " + quoted(group) + ", " + quoted(u) + ", " +
                          quoted("Nick " + u) + ")");
}

}  // namespace wextest
