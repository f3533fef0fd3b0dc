// The reverse proxy's program entry.
#include "ZooServer.h"
#include "common/HttpServiceShell.h"

int main(int argc, char** argv) {
  return TorvikServer::WexCommon::serviceWordMain<TorvikServer::WexZoo::ZooServer>("VoWexZoo", argc, argv);
}
