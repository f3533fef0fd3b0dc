// A test seam of the administration's cache-change commands: with
// WEX_TEST_ADMIN_GATE naming a file in the process's environment, a
// command that refreshes one row (the user re-read of the user add and
// update, a member's order) waits between its database read and its store,
// and a restamp of more than one batch waits after its first batch: each
// makes "<file>.held" and waits (at most 30 s) until the file exists, so a
// test can act while the command is under way. Without the variable it
// costs one look at a static.
#pragma once

namespace TorvikServer {
namespace VOOrgServer {

void waitAtAdministrationGate();

}  // namespace VOOrgServer
}  // namespace TorvikServer
