// The login server's program entry.
#include "LoginServerImpl.h"
#include "common/VoService.h"

// Runs this server's class through the shared serviceMain, whose result becomes the process's exit
// code.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOLoginServer::Server>("VoLoginServer",
                                                                                   argc, argv);
}
