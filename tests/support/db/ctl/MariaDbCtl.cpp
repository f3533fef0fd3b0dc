// Starts and stops the MariaDB that a ctest run shares (the CTest fixture
// "mariadb"): `wex_mariadb_ctl start` leaves the server running and its
// address in the state file; `wex_mariadb_ctl stop` ends it.
#include <dirent.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "db/MariaDbFixture.h"

namespace {

void stopRecorded() {
  wextest::MariaDbEndpoint ep;
  pid_t pid = 0;
  if (wextest::readMariaDbState(ep, pid)) {
    wextest::MariaDbServer server(ep, pid, wextest::mariaDbStateDir() + "/run");
    if (wextest::processAlive(pid)) server.destroy();
    else boost::filesystem::remove_all(server.dir());
  }
  boost::system::error_code ec;
  boost::filesystem::remove(wextest::mariaDbStateFile(), ec);
}

// Folders of lone test binaries that died before they could clean up.
void removeStaleLoneServers() {
  namespace fs = boost::filesystem;
  boost::system::error_code ec;
  for (fs::directory_iterator it(wextest::mariaDbStateDir(), ec), end; !ec && it != end; ++it) {
    const std::string name = it->path().filename().string();
    if (name.rfind("lone-", 0) != 0) continue;
    std::ifstream pidFile((it->path() / "mysqld.pid").string());
    long pid = 0;
    if (pidFile >> pid && wextest::processAlive(static_cast<pid_t>(pid))) continue;
    fs::remove_all(it->path(), ec);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  try {
    if (what == "start") {
      // A run that was interrupted may have left its server behind.
      stopRecorded();
      removeStaleLoneServers();
      wextest::MariaDbServer server(wextest::mariaDbStateDir() + "/run", true);
      wextest::writeMariaDbState(server.endpoint(), server.pid());
      std::printf("MariaDB for the tests on 127.0.0.1:%d (pid %d)\n", server.endpoint().port,
                  static_cast<int>(server.pid()));
      return 0;
    }
    if (what == "stop") {
      stopRecorded();
      std::printf("MariaDB for the tests stopped\n");
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "wex_mariadb_ctl %s: %s\n", what.c_str(), e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: wex_mariadb_ctl start|stop\n");
  return 2;
}
