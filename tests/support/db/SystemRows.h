// Rows of a test's system database that the backends read at start, and
// the system.ini that points a backend at it, for the rigs that run a
// backend as a process; and the group rows of a tenant database, which the
// group server's rig and the API server's rig both fill.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "db/MariaDbFixture.h"

namespace wextest {

// An active tenant whose database is dbname.
void addSaasRow(const TestDatabase& system, const std::string& id, const std::string& dbname);
// An active server of the type listening on 127.0.0.1:port.
void addServerRow(const TestDatabase& system, const std::string& id, const std::string& name,
                  int type, int port);
// The keys of a system.ini for the private MariaDB with system as the
// system database.
std::vector<std::pair<std::string, std::string>> systemIniKeys(const TestDatabase& system,
                                                               int poolSize = 4);

// A group of the tenant (status "1" a live group) and its members. Values
// go in as plain bytes: a backslash is no escape.
void addGroupRow(const TestDatabase& tenant, const std::string& id, const std::string& name,
                 const std::string& status = "1", const std::string& owner = "owner");
void addGroupMembers(const TestDatabase& tenant, const std::string& group,
                     const std::vector<std::string>& users);

}  // namespace wextest
