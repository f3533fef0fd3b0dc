// The API and call-signalling server's program entry.
#include "ApiServerImpl.h"
#include "common/VoService.h"

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VoApiServer::Server>("VoApiServer",
                                                                                 argc, argv);
}
