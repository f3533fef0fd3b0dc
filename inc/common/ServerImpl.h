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
#include "wexnetio/Callbacks.h"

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
  // The last part of the settings step: reads the edge-connection list
  // (false when it cannot be read). A server without edge links has none.
  virtual bool readEdgeConnections();
  // Registers the command handlers (the server's handler manager).
  virtual bool registerHandlers() = 0;
  // Opens what the server listens on, after the handlers are registered and
  // the pool is sized: by default the network library's TCP listener on
  // ServerPort. A server with a protocol of its own opens its own.
  virtual void openListeners();
  // What an edge request that got no reply in time is handed to; by
  // default the 929 to the waiting client (edgeRequestTimeOutCallback).
  virtual WexNetIO::EdgeRequestTimeOutCallBack edgeTimeOutCallback() const;
  // After the listener is open: sets the edge time-out callback (929 to the
  // waiting client) and opens the edge sessions of the edge-connection list
  // in file order, each link logging in with the keyed digest and sending
  // the keep-alive (113) on the heartbeat; file-server links (type "8")
  // dispatch in arrival order, all others asynchronously.
  virtual void startEdgeLinks();
  // The links opened to one server of the edge-connection list: as the list
  // says. A server that relays every client's requests opens at least one
  // per thread (linksPerPeer).
  virtual int32_t linksTo(const WexUtils::EdgeConnectionInfo& entry) const { return entry.num; }
  // Requests the server sends once at start-up. None by default; the login
  // server sends 118 then 117 (sendConfigStartupRequests()).
  virtual void sendStartupRequests() {}
  // Registers the two handles of command 16 that every server with edge
  // links needs: the check of another server's edge login on accepted
  // connections, and the answer to its own on the links it opened.
  bool registerEdgeLoginHandlers();
  // After the pools stopped.
  virtual void afterStop() {}
  // Whether the listener posts each request to the pool (true) or runs the
  // requests of one connection in arrival order on its strand (false: the
  // file server, whose transfers span many frames).
  virtual bool asyncDispatch() const { return true; }
  // Whether the server's handlers wait on a database, the disk or another
  // service (true): they then run on the asynchronous pool, unless one is
  // registered to run inline. False: every handler runs on the thread that
  // read its frame, which the relaying servers (login, status, API) want.
  virtual bool handlersBlock() const { return false; }

  // The failure line of a start step: on the console, and in the log (which
  // is opened with the settings read so far when it is not open yet).
  void reportStartFailure(const std::string& text);

  WexUtils::Utils* utils_;
  WexDiskIO::DiskIO* diskio_;
  WexNetIO::NetIO* netio_;
  ServerConfig* config_;
  std::ofstream logStream_;
  bool loggerReady_ = false;
  // Set by readOwnKeys when the settings file holds secrets of the server's
  // own (beside EdgeKey): the file is then kept for its owner's eyes only.
  bool settingsHoldSecrets_ = false;
};

// Test seam for servers run as processes: the periods the network library
// fixes, shortened through the environment (whole milliseconds; unset,
// empty or not a positive number leaves the production value):
//   WEX_TEST_IDLE_CHECK_MS            idle check of connections and the
//                                     silence of edge links (120 s)
//   WEX_TEST_EDGE_TIMER_MS            the edge manager's timer (5 s)
//   WEX_TEST_EDGE_REQUEST_TIMEOUT_MS  unanswered edge request (180 s)
//   WEX_TEST_EDGE_RECONNECT_MS        re-creation after a failed attempt (10 s)
//   WEX_TEST_EDGE_HEARTBEAT_MS        heartbeat on verified links (20 s)
// The start-up sequence applies them before the listener opens.
void applyTestPeriods();
// One such period of the environment in milliseconds; 0 when unset, empty
// or not a positive whole number (the production value then holds).
long long testPeriodMillis(const char* name);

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
