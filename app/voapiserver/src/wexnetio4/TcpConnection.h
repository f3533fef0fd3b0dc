// One text-protocol connection of the API server: the suite's TCP link
// (socket, strand, idle check, send queue) carrying text commands. Each
// received chunk is parsed; every finished request is handed to the handler
// of its name, and replies are written out whole, in the order sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>

#include "wexnetio/Callbacks.h"
#include "wexnetio/StreamLink.h"
#include "wexxdtp/ParseRequestData.h"
#include "wexxdtp/XdtpBuffer.h"

namespace TorvikServer {
namespace WexNetIO4 {

// (byte count, connection) after a received chunk or a written reply.
using RecvAfterCallBack = std::function<void(std::size_t, const TcpConnectionPtr&)>;
using SendAfterCallBack = std::function<void(std::size_t, const TcpConnectionPtr&)>;
using ExceptionCallBack = WexNetIO::ExceptionCallBack;

class TcpConnection : public std::enable_shared_from_this<TcpConnection>,
                      private WexNetIO::StreamLink::Owner {
 public:
  // The id is a new random UUID in braces. Asynchronous mode: the handlers
  // of one connection may run side by side; otherwise one at a time, in order.
  TcpConnection(boost::asio::io_context& ioService, bool asyncMode);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  const std::string& id() const;
  WexNetIO::StreamLink& link() { return link_; }

  void startReceive();
  void handleTimeout();
  // Serialises the reply now, on the caller's thread, and queues its text.
  void sendBundleMessage(const ResponseBufferPtr& response);
  // Queues the text; its length.
  std::size_t sendMessage(const std::string& text);
  void close();
  bool isClosed() const;

  std::string userID() const;
  std::string sessionType() const;
  std::string connectionType() const;
  void setConnectionProps(const std::string& userID, const std::string& sessionType,
                          const std::string& connectionType);
  void setExceptionCallBack(const ExceptionCallBack& callback);
  void setRecvAfterCallBack(const RecvAfterCallBack& callback);
  void setSendAfterCallBack(const SendAfterCallBack& callback);

  // The peer; "0.0.0.0" and 0 once closed.
  std::string ip() const;
  uint16_t port() const;

  // What a request that overruns the layout's bounds is answered with
  // before its connection closes (set at start-up; none: it only closes).
  static void setBoundsRefusal(const ResponseBuffer& refusal);

 private:
  std::shared_ptr<void> holdOwner() override;
  void onReceived(char* data, std::size_t bytes) override;
  void afterReceive(std::size_t bytes) override;
  void afterSend(std::size_t bytes) override;
  bool wantsAfterSend() const override { return hasSendAfter_.load(std::memory_order_relaxed); }
  void parseData(const char* data, std::size_t length);
  void dispatch(const RequestBufferPtr& request);
  void refuseOverBounds();

  WexUtils::Utils& utils_;
  WexNetIO::StreamLink link_;
  const bool asyncMode_;
  ParseRequestData parser_;  // strand only
  bool refused_ = false;     // strand only: nothing more is read
  std::mutex callbacksMutex_;
  RecvAfterCallBack recvAfterCallBack_;
  SendAfterCallBack sendAfterCallBack_;
  std::atomic<bool> hasSendAfter_{false};
};

}  // namespace WexNetIO4
}  // namespace TorvikServer
