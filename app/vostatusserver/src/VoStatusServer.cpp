// The status server's program entry.
#include "StatusServerImpl.h"
#include "common/VoService.h"

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOStatusServer::Server>(
      "VoStatusServer", argc, argv);
}
