// The service program of the HTTP API service: the settings file, the log
// file, the databases, the scheduled clean-up, then the HTTP listener until
// the service is stopped.
#pragma once

#include <fstream>
#include <memory>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <httplib.h>

#include "BizContext.h"
#include "BizRoutes.h"
#include "FileCleaner.h"

namespace TorvikServer {
namespace WexBiz {

class BizServer {
 public:
  BizServer();
  ~BizServer();
  BizServer(const BizServer&) = delete;
  BizServer& operator=(const BizServer&) = delete;

  // Blocks while the service runs: 0 after a stop, else the number of the
  // start-up step that failed (1 settings, 2 log, 3 databases, 4 listener).
  int start();
  // Ends a running start() from another thread.
  void stop();

 private:
  void scheduleSweep();

  std::ofstream log_;
  std::unique_ptr<BizContext> context_;
  std::unique_ptr<FileCleaner> cleaner_;
  std::unique_ptr<BizRoutes> routes_;
  std::unique_ptr<httplib::Server> http_;
  std::unique_ptr<boost::asio::steady_timer> sweep_;
  std::thread listener_;
};

}  // namespace WexBiz
}  // namespace TorvikServer
