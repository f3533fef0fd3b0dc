// The database step of a backend's start, one order for every backend.
#pragma once

#include <string>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexCommon {

// The tenant a request belongs to, the key its handler threads are shared
// by: its _ssid_ header upper-cased (tenant codes are stored upper-cased);
// empty without one.
std::string tenantPartition(const WexNetIO::RequestBuffer& request);

// The system database pool, the system data (with the server's own
// options), then one pool per tenant. False at the first that fails, which
// is logged at level 5 as "db_manager_.InitDBManager Error",
// "sysdata_mgr_.InitData Error" or "db_manager_.InitSaasDBManager Error".
// Then the tenants' shares of the handler threads (the pool's size is
// known by now): a tenant whose database hangs holds only its share of the
// threads that wait on databases, one once its statements outstay the
// pools' stall period, and the requests of no tenant have a lane of their
// own; with the bounds of system.ini. A server whose requests name their
// tenant elsewhere too (administration commands) gives its own key.
bool InitBackendDatabases(WexNetIO::PartitionKey key = tenantPartition);

// Whether the database of the tenant of that key holds up its statements
// (DBIO::stalled); false for a tenant without a pool.
bool tenantStalled(const std::string& key);

}  // namespace WexCommon
}  // namespace TorvikServer
