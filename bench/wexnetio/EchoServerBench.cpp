// A loopback echo server on NetIO against a minimal echo server written
// directly on boost.asio that only cuts frames by their length field, in one
// run: 64 client connections, each keeping a window of frames in flight.
// Both servers run on the same number of threads and write one frame per
// write, one write in flight per connection. Reports frames per second of
// each and their ratio (the target is NetIO at half the raw echo or more).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "wexnetio/Frame.h"
#include "wexnetio/NetIO.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/TcpConnection.h"
#include "wexutils/Utils.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace TorvikServer::WexNetIO;
using TorvikServer::WexUtils::Utils;

// Connections divide evenly: 64 over 4 raw server threads is 16 each, and over 8 client threads 8
// each.
constexpr int kServerThreads = 4;
constexpr int kClientThreads = 8;
constexpr int kConnections = 64;
// Across 64 connections this allows up to 1024 frames in flight at once.
constexpr int kWindow = 16;  // frames in flight per connection
constexpr uint16_t kEchoCommand = 1001;

// Needs four readable bytes at p, which both callers check first. They treat the result as the
// length of the whole frame, counted from p.
uint32_t frameLength(const char* p) {
  return FrameHeader::peekLength(p);
}

std::string typicalFrame() {
  ResponseBuffer r;
  r.command_ = kEchoCommand;
  r.sequence_ = 1;
  r.params_ = {"user01@tenant01", "hello world", "1"};
  r.headers_ = {{"type", "5"}, {"serverid", "msg-01"}, {"userid", "user01@tenant01"},
                {"platform", "1"}, {"_opertime_", "1700000000123456"},
                {"content-length", "200"}};
  // The size has to agree with the content-length header above.
  r.content_ = std::string(200, 'm');
  return ResponseSerializer(Utils::instance()).serialize(r);
}

// ---- minimal raw echo -----------------------------------------------------------

class RawSession : public std::enable_shared_from_this<RawSession> {
 public:
  explicit RawSession(asio::io_context& io) : socket_(io) {}
  tcp::socket& socket() { return socket_; }
  void start() { read(); }

 private:
  void read() {
    // The handler's copy of self keeps the session alive while the read is pending. After an error
    // nothing is started again, so the session is destroyed once its last handler is gone.
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(chunk_, sizeof chunk_),
                            [self](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              self->onData(n);
                            });
  }
  // Cuts whole frames off the front and keeps the rest for the next read. With 700 bytes buffered
  // and frames of 300, two are queued, used becomes 600 and 100 bytes stay. Handlers of one
  // session run on the single thread of its io_context, so no lock is needed.
  void onData(std::size_t n) {
    buffer_.append(chunk_, n);
    std::size_t used = 0;
    while (buffer_.size() - used >= 4) {
      const uint32_t len = frameLength(buffer_.data() + used);
      if (len == 0 || len > FrameHeader::kMaxLength) return;  // drop the link
      if (buffer_.size() - used < len) break;
      // The frame is copied because buffer_ changes while writes are pending. Adding to the end of
      // a deque leaves references to its elements valid, so the front may be in the middle of a
      // write.
      queue_.emplace_back(buffer_, used, len);
      used += len;
    }
    buffer_.erase(0, used);
    // While a write is pending, its handler goes on to the queued frames itself; starting another
    // here would put two writes on the socket at once.
    if (!writing_) writeNext();
    read();
  }
  void writeNext() {
    if (queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = shared_from_this();
    // The buffer refers to the queued string without copying it, so the string is popped in the
    // handler, after the write has finished.
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self](const boost::system::error_code& ec, std::size_t) {
                        if (ec) return;
                        self->queue_.pop_front();
                        self->writeNext();
                      });
  }

  tcp::socket socket_;
  char chunk_[4096];
  std::string buffer_;
  std::deque<std::string> queue_;
  bool writing_ = false;
};

class RawEchoServer {
 public:
  // Port 0 lets the system choose a free port, which port() reads back.
  RawEchoServer() : acceptor_(acceptIo_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    for (int i = 0; i < kServerThreads; ++i) {
      ios_.push_back(std::make_unique<asio::io_context>(1));
      // Without a work guard, run() would return at once on a context that has no session yet.
      guards_.emplace_back(ios_.back()->get_executor());
    }
    // The contexts must exist by now, because accept() picks one of them for the first session.
    // The threads start afterwards and hold references to elements of ios_, which is not changed
    // again.
    accept();
    for (auto& io : ios_) threads_.emplace_back([&io] { io->run(); });
    acceptThread_ = std::thread([this] { acceptIo_.run(); });
  }
  ~RawEchoServer() {
    // The work guards are still held, so the contexts have to be stopped before the joins, or
    // run() would not return.
    acceptIo_.stop();
    for (auto& io : ios_) io->stop();
    acceptThread_.join();
    for (auto& t : threads_) t.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // The session is created before its client arrives, since its socket must already belong to
    // one of the contexts. Taking them in turn spreads the sessions evenly.
    auto session = std::make_shared<RawSession>(*ios_[next_++ % ios_.size()]);
    acceptor_.async_accept(session->socket(), [this, session](const boost::system::error_code& ec) {
      if (!ec) {
        session->socket().set_option(tcp::no_delay(true));
        // This handler runs on the accept thread; posting hands the session to its own thread
        // before its first read. Another accept is then started whether or not this one failed.
        asio::post(session->socket().get_executor(), [session] { session->start(); });
      }
      accept();
    });
  }

  asio::io_context acceptIo_;
  tcp::acceptor acceptor_;
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
  std::size_t next_ = 0;
};

// ---- echo on NetIO --------------------------------------------------------------

uint16_t startNetIOEcho() {
  // The initializer of the static runs once, so further calls just return the port. The handler is
  // registered before the acceptor is opened, so no frame can arrive without one.
  static uint16_t port = [] {
    auto& utils = Utils::instance();
    utils.setThreadNumber(kServerThreads);
    NetIO::instance().InitHandler(
        kEchoCommand,
        [](const RequestBufferPtr& r) {
          auto reply = std::make_shared<ResponseBuffer>();
          reply->command_ = r->command_;
          reply->sequence_ = r->sequence_;
          reply->flag_ = r->flag_;
          reply->cipher_ = r->cipher_;
          // The request's parts are moved, not copied, into the reply; just its connection is used
          // afterwards. Command, sequence, flag and cipher are carried over unchanged.
          reply->params_ = std::move(r->params_);
          reply->headers_ = std::move(r->headers_);
          reply->content_ = std::move(r->content_);
          r->connection_->sendBundleMessage(reply);
        },
        kHandlerTypePassive);
    NetIO::instance().tcpAcceptor(0, true, nullptr);
    std::thread([&utils] { utils.run(); }).detach();
    return NetIO::instance().tcpListenPort();
  }();
  return port;
}

// ---- load generator -------------------------------------------------------------

class ClientConn : public std::enable_shared_from_this<ClientConn> {
 public:
  // The frame, the counter and the stop flag are held by reference and live in drive(), which
  // joins the client threads before it returns.
  ClientConn(asio::io_context& io, const std::string& frame, std::atomic<uint64_t>& received,
             std::atomic<bool>& stop)
      : socket_(io), frame_(frame), received_(received), stop_(stop) {}
  void start(uint16_t port) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(tcp::no_delay(true));
    // Opens the window: the first flush sends 16 frames, and after that one frame is sent for each
    // one received.
    toSend_ = kWindow;
    auto self = shared_from_this();
    asio::post(socket_.get_executor(), [self] {
      self->flush();
      self->read();
    });
  }
  void close() {
    auto self = shared_from_this();
    // The socket is used on its context's thread, so closing it is posted there. Pending
    // operations then end with an error and release the connection.
    asio::post(socket_.get_executor(), [self] {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  }

 private:
  void read() {
    auto self = shared_from_this();
    socket_.async_read_some(asio::buffer(buf_.data() + len_, buf_.size() - len_),
                            [self](const boost::system::error_code& ec, std::size_t n) {
                              if (ec) return;
                              self->onData(n);
                            });
  }
  // Counts the whole frames received and allows as many new ones. If 5 arrive while a write is
  // pending, toSend_ becomes 5 and they go out together in the next write.
  void onData(std::size_t n) {
    len_ += n;
    std::size_t used = 0, frames = 0;
    while (len_ - used >= 4) {
      const uint32_t len = frameLength(buf_.data() + used);
      if (len_ - used < len) break;
      used += len;
      ++frames;
    }
    // The leftover can overlap its new place, which memmove permits and memcpy does not.
    std::memmove(buf_.data(), buf_.data() + used, len_ - used);
    len_ -= used;
    received_.fetch_add(frames, std::memory_order_relaxed);
    toSend_ += frames;
    flush();
    read();
  }
  void flush() {
    // out_ must not change while a write is using it, so nothing is built until writing_ is false.
    // The write's handler calls flush again to send what was allowed meanwhile.
    if (writing_ || toSend_ == 0 || stop_) return;
    out_.clear();
    for (std::size_t i = 0; i < toSend_; ++i) out_ += frame_;
    toSend_ = 0;
    writing_ = true;
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_),
                      [self](const boost::system::error_code& ec, std::size_t) {
                        self->writing_ = false;
                        if (!ec) self->flush();
                      });
  }

  tcp::socket socket_;
  const std::string& frame_;
  std::atomic<uint64_t>& received_;
  std::atomic<bool>& stop_;
  std::array<char, 65536> buf_;
  std::size_t len_ = 0;
  std::size_t toSend_ = 0;
  bool writing_ = false;
  std::string out_;
};

// Drives the server on the port for the benchmark's time; frames per second.
double drive(uint16_t port, std::chrono::milliseconds measure) {
  const std::string frame = typicalFrame();
  std::atomic<uint64_t> received{0};
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (int i = 0; i < kClientThreads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
    guards.emplace_back(ios.back()->get_executor());
  }
  std::vector<std::shared_ptr<ClientConn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_shared<ClientConn>(*ios[i % kClientThreads], frame, received, stop));
    conns.back()->start(port);
  }
  std::vector<std::thread> threads;
  // The connections have been made by now; the first sends and reads were posted and begin when
  // these threads run.
  for (auto& io : ios) threads.emplace_back([&io] { io->run(); });

  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // warm up
  const uint64_t before = received.load();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(measure);
  const uint64_t after = received.load();
  // The time that really passed is used, since sleep_for may take longer than asked. A gain of
  // 2000000 frames in 2.0 s gives 1000000 per second.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The order lets the joins finish: the flag prevents new writes, closing ends the pending
  // operations, and dropping the guards lets run() return once no handlers are left.
  stop = true;
  for (auto& c : conns) c->close();
  guards.clear();
  for (auto& t : threads) t.join();
  return double(after - before) / seconds;
}

// Carry the rates to main for the ratio; one stays 0 if its benchmark was filtered out, and then
// no ratio is printed.
double gRaw = 0, gNetIO = 0;

void BM_RawAsioEcho(benchmark::State& state) {
  // The server is local, so its threads have ended before the next benchmark starts and take no
  // CPU from it.
  RawEchoServer server;
  double rate = 0;
  for (auto _ : state) rate = drive(server.port(), std::chrono::milliseconds(2000));
  gRaw = rate;
  state.counters["frames_per_s"] = rate;
}

void BM_NetIOEcho(benchmark::State& state) {
  const uint16_t port = startNetIOEcho();
  double rate = 0;
  for (auto _ : state) rate = drive(port, std::chrono::milliseconds(2000));
  gNetIO = rate;
  state.counters["frames_per_s"] = rate;
}

// One iteration is enough, as drive() does its own warm-up and two-second measurement. The result
// is the frames_per_s counter, not the time reported.
BENCHMARK(BM_RawAsioEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NetIOEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (gRaw > 0 && gNetIO > 0) {
    std::printf("NetIO / raw asio echo: %.0f / %.0f frames/s = %.2f (target >= 0.50)\n", gNetIO,
                gRaw, gNetIO / gRaw);
  }
  // The pools run on a detached thread for the process's life; leave at once.
  std::fflush(stdout);
  // _Exit runs no destructors and does not promise to flush stdio, so the output is flushed first.
  std::_Exit(0);
}
