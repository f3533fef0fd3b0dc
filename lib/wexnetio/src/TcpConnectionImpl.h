// The machinery behind TcpConnection, shared with the listener and the
// outgoing links of the library. Everything here except the members marked
// otherwise is touched only on the connection's strand.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/io_context_strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "FrameAssembler.h"
#include "wexnetio/ParseRequestData.h"
#include "wexnetio/ResponseSerializer.h"
#include "wexnetio/TcpConnection.h"

namespace TorvikServer {
namespace WexUtils {
class Utils;
}
namespace WexNetIO {

struct TcpConnection::Impl {
  Impl(TcpConnection& owner, boost::asio::io_context& ioService, const std::string& id,
       bool asyncMode, HandlerType handlerType);

  // Call once the socket is connected (after accept or connect): the peer
  // address is taken then, so ip() never touches the socket from other threads.
  void markConnected();

  boost::asio::ip::tcp::socket& socket() { return socket_; }
  boost::asio::io_context::strand& strand() { return strand_; }
  boost::asio::io_context& ioService() { return io_; }

  // ---- on the strand ------------------------------------------------------
  void startRead();
  void handleReceive(const boost::system::error_code& error, std::size_t bytes);
  void handleData(std::size_t bytes);
  void parseData(const char* frame, std::size_t length);
  // Runs with the writer role: writes the queue out in batches, and gives
  // the role up when the queue is empty; a batch the socket cannot take at
  // once is finished by an asynchronous write, whose completion goes on.
  void writeQueue();
  // A non-blocking write of writing_; the bytes written (fewer when the
  // socket is full, closed or failed: the asynchronous write of the rest
  // meets the same state and reports it).
  std::size_t writeNow();
  void startAsyncWrite(std::size_t offset);
  void handleSend(const boost::system::error_code& error, std::size_t bytes);
  void reportSent();

  void idleCheck();
  void closeSocket();
  void stopTimer();
  void reportException();
  bool isOpen() const;

  // ---- any thread -------------------------------------------------------------
  // Queues the frame; the sender that finds no write going on takes the
  // writer role and hands it to the strand. Frames that arrive while a
  // write is going on only join the queue: no strand hop, no thread wake-up
  // per frame, and they leave together with the next batch.
  void enqueue(const ResponseBufferPtr& response);
  void touch();
  static int64_t nowMs();
  // The size a queued frame counts for until its write starts.
  static uint64_t queuedSize(const ResponseBuffer& frame);

  TcpConnection& owner_;
  WexUtils::Utils& utils_;
  const std::string id_;
  boost::asio::io_context& io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer idleTimer_;
  boost::asio::io_context::strand strand_;
  const HandlerType handlerType_;

  // Read and written from any thread.
  std::atomic<bool> asyncMode_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> lastActivityMs_;
  std::atomic<uint64_t> outstanding_{0};
  // Bytes of the frames queued behind the write in flight (their text as
  // handed over, before serialising).
  std::atomic<uint64_t> queued_{0};
  std::atomic<bool> edgeLoginVerified_{false};

  // Properties, callbacks and the peer address: set by server code on
  // handler threads while the strand reads them, hence the lock. Callbacks
  // are copied out and called without it.
  mutable std::mutex propsMutex_;
  std::string userID_;
  std::string sessionType_;
  std::string connectionType_;
  std::string serverName_;
  ExceptionCallBack exceptionCallBack_;
  RecvAfterCallBack recvAfterCallBack_;
  SendAfterCallBack sendAfterCallBack_;
  bool peerKnown_ = false;
  boost::asio::ip::tcp::endpoint peer_;

  // Strand-only state.
  static constexpr std::size_t kReadSize = 4096;
  std::array<char, 4100> readBuffer_;
  FrameAssembler assembler_;
  ParseRequestData parser_;

  // The send queue and the writer role, under queueMutex_.
  std::mutex queueMutex_;
  std::deque<ResponseBufferPtr> sendQueue_;
  bool writeBusy_ = false;
  // Used by the writer, on the strand. After kBatchesPerTurn batches the
  // writer yields the thread to the service's other handlers.
  static constexpr std::size_t kMaxBatchBytes = 64 * 1024;
  static constexpr int kBatchesPerTurn = 4;
  ResponseSerializer serializer_;
  std::string writing_;  // the frames of the write in flight
  std::vector<std::size_t> inFlightSizes_;  // one entry per frame in writing_
};

}  // namespace WexNetIO
}  // namespace TorvikServer
