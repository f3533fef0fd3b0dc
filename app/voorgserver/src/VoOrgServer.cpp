// The organisation server's program entry.
#include "OrgServerImpl.h"
#include "common/ServiceNames.h"
#include "common/VoService.h"

// The exit code is whatever the shared service runner returns for this server type.
int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VOOrgServer::Server>(
      TorvikServer::WexCommon::kOrgServiceName, argc, argv);
}
