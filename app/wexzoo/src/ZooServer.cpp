/*
 * Runs the proxy from its settings to its shutdown, with one blocking thread per client. start
 * opens the listener, launches acceptLoop and reapLoop, then sleeps until stop sets stopping_ and
 * wakes it; the teardown follows on start's own thread. acceptLoop gives each client an entry in
 * connections_ and a serve thread, serve hands that client's requests to one of two proxies, and
 * reapLoop cuts idle entries. mutex_ guards stopping_, the list and the done flags.
 */
#include "ZooServer.h"

#include <sys/socket.h>

#include <algorithm>
#include <iostream>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/read.hpp>

#include "common/HttpServiceShell.h"
#include "common/ServerImpl.h"
#include "wexutils/Utils.h"

namespace TorvikServer {
namespace WexZoo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using WexUtils::Utils;

ZooServer::ZooServer() = default;

ZooServer::~ZooServer() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
}

int ZooServer::start() {
  Utils& utils = Utils::instance();
  const std::string program = utils.currentPath();
  const std::string confPath = WexCommon::AppConf::DefaultPath(program);
  WexCommon::AppConf conf;
  // The log opens first, so a start that fails on its settings is logged.
  if (WexCommon::OpenDatedLog(program + "/log/vowexzoo", log_)) utils.initLogger(WexUtils::INFO, &log_);
  if (!conf.Load(confPath)) {
    utils.writeLog(WexUtils::ERROR, "文件加载失败 %1%", confPath);
    std::cout << "文件加载失败 " << confPath << std::endl;
    return 1;
  }
  const int64_t level = conf.GetInt("proxy", "log_level", 3);
  utils.initLogger(static_cast<WexUtils::LoggerLevel>(std::clamp<int64_t>(level, 1, 5)), &log_);

  ProxyTarget api, web;
  std::string error;
  for (auto* t : {&api, &web}) {
    const std::string url = conf.Get("proxy", t == &api ? "api" : "web");
    if (!t->Parse(url, error)) {
      utils.writeLog(WexUtils::ERROR, "参数获取失败 %1%", error);
      std::cout << "参数获取失败 " << error << std::endl;
      return 2;
    }
    utils.writeLog(WexUtils::DEBUG, "%1%", t->Url());
  }
  // An https target is checked against the system's authorities, or the
  // file of proxy::ca_file.
  auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  tls->set_default_verify_paths();
  const std::string caFile = conf.Get("proxy", "ca_file");
  if (!caFile.empty()) {
    beast::error_code ec;
    tls->load_verify_file(caFile, ec);
    if (ec) {
      utils.writeLog(WexUtils::ERROR, "参数获取失败 proxy::ca_file %1%", ec.message());
      std::cout << "参数获取失败 proxy::ca_file " << ec.message() << std::endl;
      return 2;
    }
  }
  api_ = std::make_unique<ReverseProxy>(io_, api, tls);
  web_ = std::make_unique<ReverseProxy>(io_, web, tls);
  const int64_t port = conf.GetInt("proxy", "port", 8000);
  const std::string address = conf.Get("proxy", "address", "0.0.0.0");
  // The clamp comes before the product, so a huge setting cannot overflow, and 0 becomes one
  // second. A nonzero test period replaces the result and may be shorter than that.
  idle_ = std::chrono::milliseconds(1000 * std::clamp<int64_t>(conf.GetInt("proxy", "timeout_s", 120), 1, 86400));
  if (const long long ms = WexCommon::testPeriodMillis("WEX_TEST_PROXY_IDLE_MS")) idle_ = std::chrono::milliseconds(ms);
  maxConnections_ = static_cast<std::size_t>(std::clamp<int64_t>(conf.GetInt("proxy", "max_connections", 1000), 1, 100000));

  std::cout << "api server: " << api.Url() << std::endl;
  std::cout << "php server: " << web.Url() << std::endl;
  std::cout << "proxy port: " << ":" << port << std::endl;
  beast::error_code ec;
  const auto ip = asio::ip::make_address(address, ec);
  // The range is checked before the cast, which would turn 65616 into port 80. An address that
  // does not parse keeps its own error.
  if (!ec && port > 0 && port < 65536) {
    acceptor_ = std::make_unique<tcp::acceptor>(io_);
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    acceptor_->open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec holds the first failure.
    // reuse_address has to be set before bind to have an effect on it.
    if (!ec) acceptor_->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor_->bind(endpoint, ec);
    if (!ec) acceptor_->listen(asio::socket_base::max_listen_connections, ec);
  } else if (!ec) {
    ec = asio::error::invalid_argument;
  }
  if (ec) {
    utils.writeLog(WexUtils::ERROR, "ZooServer: listen on %1%:%2% failed: %3%", address, port, ec.message());
    std::cout << "listen " << address << ":" << port << ": " << ec.message() << std::endl;
    return 3;
  }
  std::cout << "开始服务" << std::endl;
  utils.writeLog(WexUtils::INFO, "ZooServer: proxy on %1%:%2%, api %3%, web %4%", address, port, api.Url(),
                 web.Url());
  acceptor_thread_ = std::thread([this] { acceptLoop(); });
  reaper_ = std::thread([this] { reapLoop(); });
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition also holds if stop came before this wait, so an earlier notification is not
    // missed.
    changed_.wait(lock, [this] { return stopping_; });
  }
  // A blocked accept returns once the listening socket is shut; the socket
  // is closed only after, as a close alone leaves accept waiting and the
  // descriptor may be reused meanwhile.
  ::shutdown(acceptor_->native_handle(), SHUT_RDWR);
  if (acceptor_thread_.joinable()) acceptor_thread_.join();
  beast::error_code ignored;
  acceptor_->close(ignored);
  if (reaper_.joinable()) reaper_.join();
  // Every connection is cut; their threads end.
  std::list<Connection> left;
  {
    // The acceptor thread has been joined, so no entry can be added any more. Splicing moves the
    // nodes without relocating them, which keeps each serve thread's reference valid, and the
    // joins run without mutex_, as serve needs it to set done.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : connections_) c.watch.cut();
    left.splice(left.end(), connections_);
  }
  for (auto& c : left)
    if (c.thread.joinable()) c.thread.join();
  utils.writeLog(WexUtils::INFO, "ZooServer: stopped");
  return 0;
}

void ZooServer::acceptLoop() {
  for (;;) {
    tcp::socket socket(io_);
    beast::error_code ec;
    acceptor_->accept(socket, ec);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
    }
    if (ec) {
      if (ec == asio::error::bad_descriptor) return;
      // A lasting error, such as running out of descriptors, would make accept fail again at once;
      // the pause keeps the loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Finished connections leave the list here.
    for (auto it = connections_.begin(); it != connections_.end();) {
      // serve sets done under mutex_ as its last act, so this join cannot wait on the lock held
      // here. Clearing comes before the limit check: with 1000 entries, a limit of 1000 and one
      // done, the new client gets in.
      if (it->done) {
        it->thread.join();
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
    if (connections_.size() >= maxConnections_) {
      socket.close(ec);
      continue;
    }
    connections_.emplace_back();
    Connection& c = connections_.back();
    c.watch.setClient(socket.native_handle());
    c.watch.touch();
    // The thread keeps a reference to its entry, which a std::list leaves in place while others
    // are added and erased.
    c.thread = std::thread([this, &c, s = std::move(socket)]() mutable { serve(std::move(s), c); });
  }
}

void ZooServer::serve(tcp::socket socket, Connection& connection) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  const auto remote = socket.remote_endpoint(ec);
  const std::string clientAddress = ec ? std::string() : remote.address().to_string();
  beast::flat_buffer buffer;
  for (;;) {
    RequestParser request;
    // The parser compares Content-Length with the limit while it reads the header, so the limit is
    // set first.
    request.body_limit(kNoBodyLimit);
    http::read_header(socket, buffer, request, ec);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof && ec != asio::error::connection_reset &&
          ec != asio::error::shut_down && ec != asio::error::not_connected && ec != asio::error::bad_descriptor)
        WriteStatus(socket, 11, 400);
      break;
    }
    connection.watch.touch();
    const std::string target(request.get().target());
    // Only the part before '?' picks the proxy: /goapi?x=1 goes to api_, /goapi/x to web_.
    const std::string path = target.substr(0, target.find('?'));
    Utils::instance().writeLog(WexUtils::INFO, "%1% %2%", std::string(request.get().method_string()), target);
    ReverseProxy& proxy = IsApiPath(path) ? *api_ : *web_;
    if (!proxy.Serve(socket, buffer, request, clientAddress, connection.watch)) break;
    connection.watch.touch();
  }
  // The watch gives up the descriptor before the close, since the number may be reused at once and
  // a later cut would hit another socket.
  connection.watch.setClient(-1);
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
  std::lock_guard<std::mutex> lock(mutex_);
  // Once the lock is released, acceptLoop may erase the entry, so connection must not be used
  // after this.
  connection.done = true;
}

void ZooServer::reapLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A quarter of the idle time, held between 10 ms and 1 s: 120 s gives 1 s, 200 ms gives 50 ms.
  const auto step = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(10),
                                                         std::min<std::chrono::milliseconds>(idle_ / 4, std::chrono::seconds(1)));
  while (!stopping_) {
    changed_.wait_for(lock, step, [this] { return stopping_; });
    for (auto& c : connections_)
      if (!c.done && c.watch.idleMillis() > idle_.count()) c.watch.cut();
  }
}

// Returns without waiting for the teardown. Both start and reapLoop wait on changed_, hence
// notify_all. stopping_ is not reset, so a stopped object cannot serve again.
void ZooServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  std::cout << "停止服务" << std::endl;
  changed_.notify_all();
}

}  // namespace WexZoo
}  // namespace TorvikServer
