// The file server's program entry.
#include "FileServerImpl.h"
#include "common/VoService.h"

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceMain<TorvikServer::VoFileServer::FileServer>(
      "VoFileServer", argc, argv);
}
