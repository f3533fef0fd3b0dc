// The network library's entry point for the servers: handler registration,
// the TCP listener and the UDP endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wexnetio/Callbacks.h"

namespace TorvikServer {
namespace WexNetIO {

class TcpAcceptor;

class NetIO {
 public:
  static NetIO& instance();
  virtual ~NetIO();
  NetIO(const NetIO&) = delete;
  NetIO& operator=(const NetIO&) = delete;

  // Registers a handler for a command in the table of the given type (any
  // value but kHandlerTypeActive means the passive table). The first
  // registration of a code wins: false when the code was already taken.
  // Command 0 is the table's default handler. Call at start-up only, before
  // the listener or any link opens: the tables are read without a lock.
  bool InitHandler(uint16_t command, const RequestHandler& handler, HandlerType type);

  // Opens the listener on the any address; throws boost::system::system_error
  // naming the failed step ("open", "set_option", "bind", "listen"). A second
  // call replaces (and closes) the first listener.
  void tcpAcceptor(uint16_t port, bool asyncMode, const AcceptCallBack& callback);
  // Opens the UDP endpoint; throws like tcpAcceptor ("open", "bind").
  void udpDispatch(uint16_t port, bool asyncMode);

  // The port the listener is bound to (the system's choice when opened on
  // port 0); 0 while there is none.
  uint16_t tcpListenPort() const;
  // The UDP endpoint opened by udpDispatch, empty while there is none.
  UdpDispatchPtr udpEndpoint() const;

  // Always empty; the arguments are ignored.
  std::vector<std::string> macList(const std::string& first, std::string second);

  // ---- HTTP client and JPush calls (NetIOHttp.cpp) ---------------------------
  // Each sets the process-wide HTTP client's verbose switch, then makes the
  // call; the result is the HTTP library's code.
  int httpGet(const std::string& url, std::string& response, bool verbose);
  int httpGets(const std::string& url, std::string& response, const char* caFile, bool verbose);
  int httpPost(const std::string& url, const std::string& body, std::string& response,
               bool verbose);
  int httpPosts(const std::string& url, const std::string& body, std::string& response,
                const char* caFile, bool verbose);
  bool pushMessageToIOS(const std::string& appKey, const std::string& masterSecret,
                        const std::string& alias, const std::string& message, uint64_t badge);
  bool pushMessageToIOSV3(const std::string& appKey, const std::string& masterSecret,
                          const std::string& alias, const std::string& alert,
                          const std::string& badge);

 private:
  NetIO();

  mutable std::mutex mutex_;
  std::shared_ptr<TcpAcceptor> listener_;
  UdpDispatchPtr udp_;
};

}  // namespace WexNetIO
}  // namespace TorvikServer
