// The watchdog's program entry.
#include "WatchDogServerImpl.h"
#include "common/VoService.h"

// Runs Server through the common service entry and returns its exit code.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VoWatchDogServer::Server>(
      "VoWatchDogServer", argc, argv);
}
