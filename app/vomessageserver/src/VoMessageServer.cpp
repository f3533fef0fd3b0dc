// The message server's program entry.
#include "MessageServerImpl.h"
#include "common/ServiceNames.h"
#include "common/VoService.h"

// The exit status is whatever serviceMain returns for this server type and service name.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOMessageServer::Server>(
      TorvikServer::WexCommon::kMessageServiceName, argc, argv);
}
