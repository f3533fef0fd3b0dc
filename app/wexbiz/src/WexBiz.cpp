// The HTTP API service's program entry.
#include "BizServer.h"
#include "common/HttpServiceShell.h"

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceWordMain<TorvikServer::WexBiz::BizServer>("VoWexBiz", argc, argv);
}
