// The push server's program entry.
#include "PushServerImpl.h"
#include "common/VoService.h"

// Hands the command line to the shared service entry, whose result becomes the exit code.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VoPushServer::Server>("VoPushServer",
                                                                                 argc, argv);
}
