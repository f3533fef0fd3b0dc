// A second tenant whose database is reached through a relay that can hang
// (a black hole) or cut a connection, beside the storing stage's test gate:
// what the tenant-stall tests of the message and group servers set up.
#pragma once

#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "BackendServerRig.h"
#include "core/TempDir.h"
#include "db/MariaDbFixture.h"
#include "net/TcpRelay.h"

namespace e2e {

class HangingTenant {
 public:
  HangingTenant(const std::string& databasePrefix, const std::string& gateName)
      : relay(wextest::MariaDbFixture::instance().host(),
              static_cast<uint16_t>(wextest::MariaDbFixture::instance().port())),
        database(databasePrefix, true),
        gate_(gateName) {
    relay.only(database.name());
    openGate();
  }
  ~HangingTenant() { relay.resume(); }
  HangingTenant(const HangingTenant&) = delete;
  HangingTenant& operator=(const HangingTenant&) = delete;

  // Every statement of the server passes the relay; only this tenant's
  // connections (whose handshake names its database) are held or cut, and
  // a held statement ends after 2 s.
  Settings systemIniOverrides() const {
    return {{"DBServer", "127.0.0.1"},
            {"DBPort", std::to_string(relay.port())},
            {"DBReadTimeout", "2"},
            {"DBWriteTimeout", "2"}};
  }
  std::string storeGateEnv() const { return "WEX_TEST_STORE_GATE=" + gatePath(); }

  void openGate() const { std::ofstream(gatePath()) << "open"; }
  void closeGate() const { boost::filesystem::remove(gatePath()); }
  // What a test leaves for the next: the database answering, the stage open.
  void reset() {
    relay.resume();
    openGate();
  }

  wextest::TcpRelay relay;
  wextest::TestDatabase database;

 private:
  std::string gatePath() const { return gate_.path() + "/open"; }

  wextest::TempDir gate_;
};

}  // namespace e2e
