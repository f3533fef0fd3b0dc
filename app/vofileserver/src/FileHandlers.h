// The file server's command table: the session commands every backend
// answers, the transfer commands the login servers pass on for their
// clients, and the tenant cache commands of the API server.
#pragma once

#include "FileHandlerCommon.h"
#include "common/HandlerCommon.h"
#include "common/TenantCacheHandler.h"

namespace TorvikServer {
namespace VoFileServer {

// The transfer handlers: each runs its entry step, then its body.
class FUPLOADHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FDATAHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FCANCELHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FOKHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FSTARTHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FGETHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
// FINFO is not offered: 402 for every well-formed request.
class FINFOHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
class FrevokeHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
// Commands nobody registered: a line on standard output and 220.
class UNKNOWNHandler : public FileHandlerCommon {
 public:
  void HandleMessage(const WexNetIO::RequestBufferPtr& request);
};
// The push of a link's downloads, one per completed write on the link.
class SendDataHandler : public FileHandlerCommon {};

// The edge login of another server (16): the shared check and registration,
// answered with sequence 0 like every file server reply, _connect_id_ empty.
class HACLoginHandler : public WexCommon::HACLoginHandler {
 public:
  void sendResponse() override;

 protected:
  void addToAnswer(const std::string& serverName, const std::string& serverType) override;
};

using LoginHandler = ConnectIdStamped<WexCommon::LoginHandler>;
using HACCheckClientLiveHandler = ConnectIdStamped<WexCommon::HACCheckClientLiveHandler>;
using ApiUpdateSassCacheHandler = ConnectIdStamped<WexCommon::ApiUpdateSassCacheHandler>;

class HandlerManager {
 public:
  static HandlerManager& instance();
  // Registers the table; false when a code was taken already (the first
  // registration stays).
  bool RegisterHandlers();
};

}  // namespace VoFileServer
}  // namespace TorvikServer
