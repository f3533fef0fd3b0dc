// The reverse proxy's service program (agency): the settings of section
// proxy in conf/app.conf, one reverse proxy per target, the listener, and
// one thread per client connection. An idle connection is cut after the
// time-out, so no client holds a thread for good.
#pragma once

#include <condition_variable>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "ReverseProxy.h"

namespace TorvikServer {
namespace WexZoo {

class ZooServer {
 public:
  ZooServer();
  ~ZooServer();
  ZooServer(const ZooServer&) = delete;
  ZooServer& operator=(const ZooServer&) = delete;

  // Blocks while the proxy runs: 0 after a stop, else the number of the
  // step that failed (1 settings, 2 targets, 3 listener).
  int start();
  void stop();

 private:
  struct Connection {
    ConnectionWatch watch;
    std::thread thread;
    bool done = false;
  };

  void acceptLoop();
  void serve(boost::asio::ip::tcp::socket socket, Connection& connection);
  void reapLoop();

  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<ReverseProxy> api_;
  std::unique_ptr<ReverseProxy> web_;
  std::ofstream log_;
  std::chrono::milliseconds idle_{120000};
  std::size_t maxConnections_ = 1000;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::list<Connection> connections_;
  std::thread acceptor_thread_;
  std::thread reaper_;
};

}  // namespace WexZoo
}  // namespace TorvikServer
