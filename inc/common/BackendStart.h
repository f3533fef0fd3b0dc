// The database step of a backend's start, one order for every backend.
#pragma once

namespace TorvikServer {
namespace WexCommon {

// The system database pool, the system data (with the server's own
// options), then one pool per tenant. False at the first that fails, which
// is logged at level 5 as "db_manager_.InitDBManager Error",
// "sysdata_mgr_.InitData Error" or "db_manager_.InitSaasDBManager Error".
bool InitBackendDatabases();

}  // namespace WexCommon
}  // namespace TorvikServer
