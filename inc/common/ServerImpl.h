// The start-up sequence every server runs: read the settings and the
// edge-connection list, open the dated log file, then build the server
// proper (handlers, thread count, listener, edge links) and run the thread
// pools until stopped. A server derives from ServerImpl to name itself and
// to add its own steps, keys, handlers and start-up requests.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/ServerConfig.h"

namespace TorvikServer {
namespace WexDiskIO {
class DiskIO;
}
namespace WexNetIO {
class NetIO;
}
namespace WexCommon {

class ServerImpl {
 public:
  explicit ServerImpl(const ServerIdentity& identity);
  virtual ~ServerImpl();
  ServerImpl(const ServerImpl&) = delete;
  ServerImpl& operator=(const ServerImpl&) = delete;

  // Runs the sequence; returns when a step failed (its 1-based number) or,
  // after a successful start, when the pools were stopped (0).
  int start();
  // Stops the pools; a blocked start() then returns. Any thread.
  void stop();

  bool initConfigs();
  bool initLogger();
  // The server proper; false when it could not start (nothing is served).
  bool initServer();

  // One step of the start: its console texts and the work.
  struct StartStep {
    std::string loadingText;  // e.g. "InitConfigs loading...."
    std::string errorText;    // e.g. "initConfigs error"
    std::function<bool()> run;
  };

 protected:
  // The steps before "InitServer loading....", in order. The default is the
  // settings and the log file; servers with a database insert theirs.
  virtual std::vector<StartStep> startSteps();
  // Keys of the server's own, read after the common ones.
  virtual void readOwnKeys() {}
  // Registers the command handlers (the server's handler manager).
  virtual bool registerHandlers() = 0;
  // Opens the outgoing edge links of the edge-connection list and sets the
  // edge time-out callback (after the listener is open).
  virtual void startEdgeLinks() {}
  // Requests the server sends once at start-up (the login server's 118/117).
  virtual void sendStartupRequests() {}
  // After the pools stopped.
  virtual void afterStop() {}

  // The failure line of a start step: on the console, and in the log (which
  // is opened with the settings read so far when it is not open yet).
  void reportStartFailure(const std::string& text);

  WexUtils::Utils* utils_;
  WexDiskIO::DiskIO* diskio_;
  WexNetIO::NetIO* netio_;
  ServerConfig* config_;
  std::ofstream logStream_;
  bool loggerReady_ = false;
};

// The facade a server's service adapter holds: Server::start() and stop().
template <typename Impl>
class ServerFacade {
 public:
  ServerFacade() : impl_(new Impl()) {}
  virtual ~ServerFacade() = default;
  int start() { return impl_->start(); }
  void stop() { impl_->stop(); }
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace WexCommon
}  // namespace TorvikServer
