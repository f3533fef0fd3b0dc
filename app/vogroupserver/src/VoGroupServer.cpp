// The group server's program entry.
#include "GroupServerImpl.h"
#include "common/ServiceNames.h"
#include "common/VoService.h"

// Hands the arguments to serviceMain for the Server facade; its result becomes the exit code.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOGroupServer::Server>(
      TorvikServer::WexCommon::kGroupServiceName, argc, argv);
}
